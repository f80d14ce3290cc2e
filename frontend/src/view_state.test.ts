import { describe, expect, it } from 'vitest'
import { keepInView, saveView, startView } from './view_state'

function part(initial: unknown) {
  let value = initial
  return { get: () => value, set: (v: unknown) => (value = v), view: { save: () => value, restore: (v: unknown) => (value = v) } }
}

describe('view state handed over between pages', () => {
  it('restores each part when it mounts and saves the mounted ones', () => {
    startView({ tab: 'settings', scroll: 120 })
    const tab = part('companies')
    const forgetTab = keepInView('tab', tab.view)
    expect(tab.get()).toBe('settings')
    tab.set('pohoda')
    // The scroll part has not mounted yet: what was handed over for it stays.
    expect(saveView()).toEqual({ tab: 'pohoda', scroll: 120 })
    const scroll = part(0)
    keepInView('scroll', scroll.view)
    expect(scroll.get()).toBe(120)
    forgetTab()
    expect(saveView()).toEqual({ scroll: 120 })
  })

  it.each([null, undefined, 'text', 3, ['tab']])('a page started from %j starts with nothing', (state) => {
    startView(state)
    const tab = part('companies')
    keepInView('tab', tab.view)
    expect(tab.get()).toBe('companies')
    expect(saveView()).toEqual({ tab: 'companies' })
  })

  it('a part restored once is not restored again, and an older registration cannot drop a newer one', () => {
    startView({ dialog: { open: true } })
    const first = part(null)
    const forgetFirst = keepInView('dialog', first.view)
    expect(first.get()).toEqual({ open: true })
    const second = part(null)
    keepInView('dialog', second.view)
    expect(second.get()).toBeNull()
    forgetFirst()
    second.set({ open: false })
    expect(saveView()).toEqual({ dialog: { open: false } })
  })
})
