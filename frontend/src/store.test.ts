import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { companyVM, pohodaDetectVM, reconcileProposal } from './models'
import { matchesSearch, useCompanies } from './stores/companies'
import { mserverStartTopic } from './stores/pohoda'
import { onlineRereadDelayMs } from './stores/tunnels'
import { errorText, toastKind } from './stores/toasts'
import { deferred, FakeTransport, settle } from './testing/fake_transport'
import { stubClipboard } from './testing/clipboard'
import { rawCompany, rawDetectFound, rawPage, rawPlan, rawProposal, rawReport, rawStep } from './testing/fixtures'
import { fakeAgent } from './testing/stores'

function setup() {
  const { fake, store } = fakeAgent()
  return { fake, store }
}

const fail = (text: string) => () => {
  throw new Error(text)
}

const toastsOf = (store: ReturnType<typeof setup>['store']) => store.toasts.map((t) => [t.kind, t.message])

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the stores and their bridge', () => {
  it('each Pinia keeps its own bridge, whichever Pinia was made last', async () => {
    const a = fakeAgent()
    const b = fakeAgent()
    a.fake.answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)])).answer('detectPohoda', () => rawDetectFound)
    b.fake.answer('listCompaniesPage', () => rawPage(1, 2, [rawCompany(7), rawCompany(8)]))
    await a.store.loadCompanies()
    await b.store.loadCompanies()
    await a.store.refreshPohoda()
    expect([a.fake.methods(), b.fake.methods()]).toEqual([['listCompaniesPage', 'detectPohoda'], ['listCompaniesPage']])
    expect([a.store.companies.map((c) => c.id), b.store.companies.map((c) => c.id)]).toEqual([[1], [7, 8]])
  })

  it('a store on a Pinia made without a bridge says so', () => {
    expect(() => useCompanies(createPinia())).toThrow('createAgentPinia')
  })
})

describe('errorText and toastKind', () => {
  it.each([
    ['an error with a message', new Error('Server neodpovídá.'), 'Server neodpovídá.'],
    ['an error without a message', new Error(''), 'záloha'],
    ['a plain object with a message', { message: 'text objektu' }, 'text objektu'],
    ['an object whose message is not text', { message: 7 }, 'záloha'],
    ['a non-empty string', 'chyba jako text', 'chyba jako text'],
    ['an empty string', '', 'záloha'],
    ['null', null, 'záloha'],
    ['a number', 42, 'záloha'],
  ])('errorText of %s', (_, err, want) => {
    expect(errorText(err, 'záloha')).toBe(want)
  })

  it.each([
    ['success', 'success'],
    ['error', 'error'],
    ['info', 'info'],
    ['warning', 'info'],
    ['', 'info'],
    ['ERROR', 'info'],
  ])('toastKind(%j) is %j', (kind, want) => {
    expect(toastKind(kind)).toBe(want)
  })
})

describe('toasts', () => {
  it('numbers toasts from 1 and removes each six seconds after it was pushed', () => {
    const { store } = setup()
    expect(store.pushToast('info', 'první')).toBe(1)
    vi.advanceTimersByTime(2000)
    expect(store.pushToast('error', 'druhý')).toBe(2)
    vi.advanceTimersByTime(6000 - 2001)
    expect(store.toasts.map((t) => t.id)).toEqual([1, 2])
    vi.advanceTimersByTime(1)
    expect(store.toasts).toEqual([{ id: 2, kind: 'error', message: 'druhý' }])
    vi.advanceTimersByTime(2000)
    expect(store.toasts).toEqual([])
  })

  it('a click removes a toast early; its timer later leaves the others alone', () => {
    const { store } = setup()
    store.pushToast('info', 'a')
    store.pushToast('success', 'b')
    store.dismissToast(1)
    expect(store.toasts.map((t) => t.id)).toEqual([2])
    store.dismissToast(1)
    vi.advanceTimersByTime(6000 - 1)
    expect(store.toasts.map((t) => t.id)).toEqual([2])
    expect(store.pushToast('info', 'c')).toBe(3)
  })
})

describe('busy tunnels', () => {
  it('holds each ID once and forgets it when switched off', () => {
    const { store } = setup()
    store.setBusy(5, true)
    store.setBusy(5, true)
    store.setBusy(6, true)
    expect(store.busyTunnels).toEqual([5, 6])
    expect(store.isBusy(5)).toBe(true)
    store.setBusy(5, false)
    store.setBusy(7, false)
    expect(store.busyTunnels).toEqual([6])
    expect(store.isBusy(5)).toBe(false)
  })
})

describe('init', () => {
  const signedOut = (f: FakeTransport) => f.answer('authState', () => ({ authenticated: false, refused: false }))

  it.each([
    {
      name: 'signed in: loads page 1, then a quiet detection',
      answers: (f: FakeTransport) =>
        f
          .answer('authState', () => ({ authenticated: true, refused: false }))
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => null),
      authenticated: true,
      calls: ['checkForUpdate', 'authState', 'listCompaniesPage', 'detectPohoda', 'reconcileCompanies'],
      companies: 1,
    },
    {
      name: 'signed out: nothing loaded',
      answers: signedOut,
      authenticated: false,
      calls: ['checkForUpdate', 'authState'],
      companies: 0,
    },
    {
      name: 'authState failing still ends the loading screen, signed out',
      answers: (f: FakeTransport) => f.answer('authState', fail('Spojení selhalo')),
      authenticated: false,
      calls: ['checkForUpdate', 'authState'],
      companies: 0,
    },
  ])('$name', async ({ answers, authenticated, calls, companies }) => {
    const { fake, store } = setup()
    answers(fake)
    fake.answer('checkForUpdate', () => ({ status: '', updateUrl: '', version: 'v1.1.0' }))
    await store.init()
    await settle()
    expect(store.ready).toBe(true)
    expect(store.authenticated).toBe(authenticated)
    expect(fake.methods()).toEqual(calls)
    expect(store.companies).toHaveLength(companies)
    expect(store.toasts).toEqual([])
    expect(store.update).toBeNull()
  })

  it('keeps the loading screen until the first page of companies is in', async () => {
    const { fake, store } = setup()
    const page = deferred()
    fake
      .answer('checkForUpdate', () => ({}))
      .answer('authState', () => ({ authenticated: true, refused: false }))
      .answer('listCompaniesPage', () => page.promise)
      .answer('detectPohoda', () => rawDetectFound)
      .answer('reconcileCompanies', () => [])
    const done = store.init()
    await settle()
    expect(store.ready).toBe(false)
    expect(store.loadingCompanies).toBe(true)
    expect(fake.methods()).not.toContain('detectPohoda')
    page.resolve(rawPage(1, 0, []))
    await done
    expect(store.ready).toBe(true)
  })

  it.each([
    [{ status: 'update_required', updateUrl: 'https://x/dl', version: 'v1.0.0' }, 'update_required'],
    [{ status: 'update_available', updateUrl: 'https://x/dl', version: 'v1.0.0' }, 'update_available'],
    [{ status: 'up_to_date', updateUrl: '', version: 'v1.1.0' }, null],
    [{ status: '', updateUrl: '', version: 'v1.1.0' }, null],
  ])('update check answering %j offers %s', async (answer, status) => {
    const { fake, store } = setup()
    signedOut(fake).answer('checkForUpdate', () => answer)
    await store.init()
    await settle()
    expect(store.update?.status ?? null).toBe(status)
  })

  it('a failed update check is silent', async () => {
    const { fake, store } = setup()
    signedOut(fake).answer('checkForUpdate', fail('nedostupné'))
    await store.init()
    await settle()
    expect(store.update).toBeNull()
    expect(store.toasts).toEqual([])
  })
})

describe('events', () => {
  async function started() {
    const s = setup()
    s.fake
      .answer('checkForUpdate', () => ({}))
      .answer('authState', () => ({ authenticated: true, refused: false }))
      .answer('listCompaniesPage', () => rawPage(1, 3, [rawCompany(1, 11), rawCompany(2, 12), rawCompany(3)]))
      .answer('detectPohoda', () => rawDetectFound)
      .answer('reconcileCompanies', () => [rawProposal(11, 'mserver_stopped', false)])
    await s.store.init()
    await settle()
    s.fake.calls.length = 0
    return s
  }

  it('auth:changed false empties the companies and keeps the other state', async () => {
    const { fake, store } = await started()
    fake.emit('auth:changed', false)
    expect(store.authenticated).toBe(false)
    expect(store.companies).toEqual([])
    expect(store.pohoda?.found).toBe(true)
    expect(store.proposals).toHaveLength(1)
    expect(fake.calls).toEqual([])
  })

  it('auth:changed true loads the first page and runs a quiet detection', async () => {
    const { fake, store } = await started()
    fake.emit('auth:changed', false)
    fake.answer('detectPohoda', fail('Pohoda nenalezena'))
    fake.emit('auth:changed', true)
    await settle()
    expect(store.authenticated).toBe(true)
    expect(fake.calls).toEqual([
      { method: 'listCompaniesPage', args: [1] },
      { method: 'detectPohoda', args: [] },
    ])
    expect(store.companies).toHaveLength(3)
    expect(store.toasts).toEqual([])
  })

  it.each([
    ['warning', 'info'],
    ['success', 'success'],
    ['error', 'error'],
    ['info', 'info'],
  ])('a notice of kind %s shows as a %s toast', async (kind, want) => {
    const { fake, store } = await started()
    fake.emit('notice', { kind, message: 'mServer Firma_2026 byl spuštěn.' })
    expect(toastsOf(store)).toEqual([[want, 'mServer Firma_2026 byl spuštěn.']])
  })

  it.each([
    { status: 'starting', message: undefined, toast: [], detects: false },
    { status: 'running', message: undefined, toast: [['success', 'Tunel byl aktivován.']], detects: true },
    { status: 'error', message: 'spojení odmítnuto', toast: [['error', 'Firma 1: spojení odmítnuto']], detects: true },
    { status: 'error', message: undefined, toast: [], detects: true },
    { status: 'stopped', message: 'zastaveno', toast: [], detects: false },
  ])('tunnel:state $status with message $message', async ({ status, message, toast, detects }) => {
    const { fake, store } = await started()
    fake.emit('tunnel:state', { tunnelId: 11, status, ...(message ? { message } : {}) })
    expect(store.companies.map((c) => c.tunnel?.localStatus)).toEqual([status, 'stopped', undefined])
    expect(toastsOf(store)).toEqual(toast)
    // The cards' mServer line is read again where the mServer may have started or ended.
    expect(fake.methods().includes('detectPohoda')).toBe(detects)
  })

  it('a failure stays on record after its toast, until the user acts or the tunnel runs', async () => {
    const { fake, store } = await started()
    fake.answer('activateTunnel', () => ({ success: true, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 }))
    fake.answer('deactivateTunnel', () => null)
    const failAll = () => {
      for (const tunnelId of [11, 12]) fake.emit('tunnel:state', { tunnelId, status: 'error', message: 'mServer byl ukončen.' })
    }
    failAll()
    expect(toastsOf(store)).toEqual([
      ['error', 'Firma 1: mServer byl ukončen.'],
      ['error', 'Firma 2: mServer byl ukončen.'],
    ])
    store.toasts.splice(0)
    expect(store.failureOf(11)?.message).toBe('mServer byl ukončen.')
    expect(store.failureOf(11)?.at).toBeInstanceOf(Date)
    await store.activate(11)
    expect(store.failureOf(11)).toBeUndefined()
    expect(store.failureOf(12)?.message).toBe('mServer byl ukončen.')
    await store.deactivate(12)
    expect(store.failureOf(12)).toBeUndefined()
    failAll()
    fake.emit('tunnel:state', { tunnelId: 11, status: 'running' })
    expect(store.failureOf(11)).toBeUndefined()
    expect(store.failureOf(12)?.message).toBe('mServer byl ukončen.')
  })

  it.each([
    {
      name: 'a failure stays until an attempt succeeds',
      events: [
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'adresu frps.invalid nelze přeložit', at: '2026-12-17T09:05:07Z' }],
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'frp server odmítl přihlášení: token', at: '2026-12-17T09:05:17Z' }],
      ],
      want: ['frp server odmítl přihlášení: token', '2026-12-17T09:05:17Z'],
    },
    {
      name: 'a success clears it',
      events: [
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'Obnovuji spojení… (přerušeno: EOF)', at: '2026-12-17T09:05:07Z' }],
        ['tunnel:attempt', { tunnelId: 11, ok: true, at: '2026-12-17T09:05:08Z' }],
      ],
      want: ['', ''],
    },
    {
      name: 'a stop forgets it',
      events: [
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:07Z' }],
        ['tunnel:state', { tunnelId: 11, status: 'stopped' }],
      ],
      want: ['', ''],
    },
    {
      name: 'a start afresh forgets it',
      events: [
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:07Z' }],
        ['tunnel:state', { tunnelId: 11, status: 'starting' }],
      ],
      want: ['', ''],
    },
    {
      name: 'another tunnel\'s attempt leaves it',
      events: [
        ['tunnel:attempt', { tunnelId: 11, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:07Z' }],
        ['tunnel:attempt', { tunnelId: 12, ok: true, at: '2026-12-17T09:05:08Z' }],
      ],
      want: ['spojení odmítnuto', '2026-12-17T09:05:07Z'],
    },
  ])('tunnel:attempt: $name', async ({ events, want }) => {
    const { fake, store } = await started()
    for (const [name, payload] of events) fake.emit(name as string, payload)
    const t = store.companies[0]?.tunnel
    expect([t?.lastError, t?.lastErrorAt]).toEqual(want)
    // Attempts are no news to toast: the card says it.
    expect(store.toasts.filter((x) => x.kind === 'error')).toEqual([])
  })

  it.each([
    {
      name: 'registration after running makes it registered',
      events: [
        ['tunnel:state', { tunnelId: 11, status: 'running' }],
        ['tunnel:registered', { tunnelId: 11, registered: true }],
      ],
      want: [true, false],
    },
    {
      name: 'a lost registration clears it',
      events: [
        ['tunnel:registered', { tunnelId: 11, registered: true }],
        ['tunnel:registered', { tunnelId: 11, registered: false }],
      ],
      want: [false, false],
    },
    {
      name: 'running anew starts unregistered',
      events: [
        ['tunnel:registered', { tunnelId: 11, registered: true }],
        ['tunnel:state', { tunnelId: 11, status: 'running' }],
      ],
      want: [false, false],
    },
    {
      name: 'a stop clears it',
      events: [
        ['tunnel:registered', { tunnelId: 11, registered: true }],
        ['tunnel:state', { tunnelId: 11, status: 'stopped' }],
      ],
      want: [false, false],
    },
    {
      name: 'another tunnel\'s registration leaves it',
      events: [
        ['tunnel:registered', { tunnelId: 11, registered: true }],
        ['tunnel:state', { tunnelId: 12, status: 'error', message: 'mServer byl ukončen.' }],
        ['tunnel:registered', { tunnelId: 12, registered: false }],
      ],
      want: [true, false],
    },
  ])('tunnel:registered: $name', async ({ events, want }) => {
    const { fake, store } = await started()
    for (const [name, payload] of events) fake.emit(name as string, payload)
    expect(store.companies.slice(0, 2).map((c) => c.tunnel?.registered)).toEqual(want)
  })

  // Sign-in reloads the list twice (the call's answer and auth:changed); answers may come in
  // any order, and a late one must not replace a newer list or drop the pages loaded since.
  it.each([
    { name: 'the later load answered first', order: [1, 0], want: [7] },
    { name: 'in the order asked', order: [0, 1], want: [7] },
  ])('two loads of the list: $name', async ({ order, want }) => {
    const { fake, store } = await started()
    const answers = [deferred<unknown>(), deferred<unknown>()]
    let asked = 0
    fake.answer('listCompaniesPage', () => answers[asked++]!.promise)
    const loads = [store.loadCompanies(), store.loadCompanies()]
    await settle()
    const lists = [rawPage(1, 40, [rawCompany(6)]), rawPage(1, 40, [rawCompany(7)])]
    const [first, second] = order as [number, number]
    answers[first]!.resolve(lists[first])
    await settle()
    // Loading lasts until the later load is answered.
    expect(store.loadingCompanies).toBe(first === 0)
    answers[second]!.resolve(lists[second])
    await Promise.all(loads)
    expect(store.companies.map((c) => c.id)).toEqual(want)
    expect(store.loadingCompanies).toBe(false)
  })

  it('a further page asked for before the list was loaded afresh is dropped', async () => {
    const { fake, store } = await started()
    fake.answer('listCompaniesPage', () => rawPage(1, 5, [rawCompany(1, 11), rawCompany(2, 12)]))
    await store.loadCompanies()
    const further = deferred<unknown>()
    fake.answer('listCompaniesPage', () => further.promise)
    const more = store.loadMoreCompanies()
    await settle()
    fake.answer('listCompaniesPage', () => rawPage(1, 5, [rawCompany(1, 11), rawCompany(2, 12)]))
    await store.loadCompanies()
    further.resolve(rawPage(2, 5, [rawCompany(3)]))
    await more
    expect(fake.calls.map((c) => c.args[0])).toEqual([1, 2, 1])
    expect([store.companies.map((c) => c.id), store.companiesPage]).toEqual([[1, 2], 1])
  })

  it('a list answered after sign-out is not shown', async () => {
    const { fake, store } = await started()
    const page = deferred<unknown>()
    fake.answer('listCompaniesPage', () => page.promise)
    const load = store.loadCompanies()
    await settle()
    fake.emit('auth:changed', false)
    page.resolve(rawPage(1, 3, [rawCompany(1, 11)]))
    await load
    expect([store.companies, store.loadingCompanies, store.moreRemain]).toEqual([[], false, false])
  })

  // The agent answers a list from its state when it takes the call; an event that comes
  // between the call and its answer is newer than the answer.
  it.each([
    {
      name: 'a registration heard while the list was asked for stays',
      before: [],
      meanwhile: [['tunnel:registered', { tunnelId: 11, registered: true }]],
      answer: ['running', false],
      want: ['running', true],
    },
    {
      name: 'a stop heard while the list was asked for stays',
      before: [],
      meanwhile: [['tunnel:state', { tunnelId: 11, status: 'stopped' }]],
      answer: ['running', true],
      want: ['stopped', false],
    },
    {
      name: 'the answer holds over what was heard before it was asked for',
      before: [['tunnel:registered', { tunnelId: 11, registered: true }]],
      meanwhile: [],
      answer: ['running', false],
      want: ['running', false],
    },
    {
      name: 'another tunnel\'s event meanwhile leaves the answer',
      before: [],
      meanwhile: [['tunnel:state', { tunnelId: 12, status: 'running' }]],
      answer: ['error', false],
      want: ['error', false],
    },
  ])('a list answer and events: $name', async ({ before, meanwhile, answer, want }) => {
    const { fake, store } = await started()
    for (const [name, payload] of before) fake.emit(name as string, payload)
    const page = deferred<unknown>()
    fake.answer('listCompaniesPage', () => page.promise)
    const loading = store.loadCompanies()
    await settle()
    for (const [name, payload] of meanwhile) fake.emit(name as string, payload)
    const [status, registered] = answer as [string, boolean]
    page.resolve(rawPage(1, 2, [rawCompany(1, 11, status, registered), rawCompany(2, 12)]))
    await loading
    const t = store.companies[0]?.tunnel
    expect([t?.localStatus, t?.registered]).toEqual(want)
  })

  it.each([
    {
      name: 'answering: its row and the proposals are read once, the start notice goes',
      payload: { name: 'Firma_2026', running: true },
      running: true,
      toasts: [],
    },
    {
      name: 'not answering: why replaces the start notice',
      payload: { name: 'Firma_2026', running: false, message: 'mServer „Firma_2026" po spuštění neodpovídá.' },
      running: false,
      toasts: [['error', 'mServer „Firma_2026" po spuštění neodpovídá.']],
    },
  ])('mserver:started $name', async ({ payload, running, toasts }) => {
    const { fake, store } = await started()
    const instances = [{ ...rawDetectFound.instances[0], running }]
    fake.answer('detectPohoda', () => ({ ...rawDetectFound, instances })).answer('reconcileCompanies', () => [])
    fake.emit('notice', { kind: 'success', message: 'mServer „Firma_2026" se spouští…' })
    fake.emit('mserver:started', payload)
    await settle()
    expect(fake.methods()).toEqual(['detectPohoda', 'reconcileCompanies'])
    expect(store.pohoda?.instances[0]?.running).toBe(running)
    expect(store.proposals).toEqual([])
    expect(toastsOf(store)).toEqual(toasts)
  })

  it('"online" is read again a few seconds after running, after a login and after the first failure', async () => {
    const { fake, store } = await started()
    const page = (online: boolean, lastError = '') => {
      const first = rawCompany(1, 11, 'running')
      Object.assign(first.tunnel!, { online, lastError, lastErrorAt: lastError ? '2026-12-17T09:05:07Z' : '' })
      return rawPage(1, 3, [first, rawCompany(2, 12), rawCompany(3)])
    }
    const reads = () => fake.calls.filter((c) => c.method === 'listCompaniesPage').length
    fake.answer('listCompaniesPage', () => page(true))
    fake.emit('tunnel:state', { tunnelId: 11, status: 'running' })
    // The first login comes within the same few seconds: one read for both.
    fake.emit('tunnel:attempt', { tunnelId: 11, ok: true, at: '2026-12-17T09:05:00Z' })
    vi.advanceTimersByTime(onlineRereadDelayMs - 1)
    expect(reads()).toBe(0)
    vi.advanceTimersByTime(1)
    await settle()
    expect(fake.calls.filter((c) => c.method === 'listCompaniesPage')).toEqual([{ method: 'listCompaniesPage', args: [1] }])
    expect(store.companies[0]?.tunnel?.online).toBe(true)
    expect(store.companies.map((c) => c.id)).toEqual([1, 2, 3])

    // The session drops: read once for the first failure, not for those that follow it.
    fake.answer('listCompaniesPage', () => page(false, 'Obnovuji spojení…'))
    fake.emit('tunnel:attempt', { tunnelId: 11, ok: false, message: 'Obnovuji spojení…', at: '2026-12-17T09:05:07Z' })
    vi.advanceTimersByTime(onlineRereadDelayMs)
    await settle()
    expect(reads()).toBe(2)
    expect(store.companies[0]?.tunnel?.online).toBe(false)
    fake.emit('tunnel:attempt', { tunnelId: 11, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:17Z' })
    vi.advanceTimersByTime(onlineRereadDelayMs)
    await settle()
    expect(reads()).toBe(2)

    // Logged in again: the pill comes back with the next read, and a failed read changes nothing.
    fake.answer('listCompaniesPage', () => page(true))
    fake.emit('tunnel:attempt', { tunnelId: 11, ok: true, at: '2026-12-17T09:05:27Z' })
    vi.advanceTimersByTime(onlineRereadDelayMs)
    await settle()
    expect([reads(), store.companies[0]?.tunnel?.online, store.companies[0]?.tunnel?.lastError]).toEqual([3, true, ''])
    fake.answer('listCompaniesPage', fail('Služba neodpovídá.'))
    fake.emit('tunnel:state', { tunnelId: 11, status: 'running' })
    vi.advanceTimersByTime(onlineRereadDelayMs)
    await settle()
    expect([reads(), store.companies[0]?.tunnel?.online]).toEqual([4, true])
  })

  it('a tunnel beyond page 1 is read again from its own page', async () => {
    const { fake, store } = await started()
    fake.answer('listCompaniesPage', (p: number) =>
      p === 2 ? rawPage(2, 4, [rawCompany(4, 14, 'running')]) : rawPage(1, 4, [rawCompany(1, 11), rawCompany(2, 12), rawCompany(3)]),
    )
    await store.loadCompanies()
    await store.loadMoreCompanies()
    expect(store.companies.map((c) => c.id)).toEqual([1, 2, 3, 4])
    fake.calls.length = 0
    const online = rawCompany(4, 14, 'running')
    online.tunnel!.online = true
    const page2 = rawPage(2, 4, [online])
    fake.answer('listCompaniesPage', (p: number) => (p === 2 ? page2 : rawPage(1, 4, [rawCompany(1, 11), rawCompany(2, 12), rawCompany(3)])))
    fake.emit('tunnel:state', { tunnelId: 14, status: 'running' })
    vi.advanceTimersByTime(onlineRereadDelayMs)
    await settle()
    expect(fake.calls.filter((c) => c.method === 'listCompaniesPage').map((c) => c.args)).toEqual([[1], [2]])
    expect(store.companies[3]?.tunnel?.online).toBe(true)
  })

  it('starting then running gives one toast, for running', async () => {
    const { fake, store } = await started()
    fake.emit('tunnel:state', { tunnelId: 12, status: 'starting' })
    expect(store.toasts).toEqual([])
    fake.emit('tunnel:state', { tunnelId: 12, status: 'running' })
    expect(store.companies[1]?.tunnel?.localStatus).toBe('running')
    expect(toastsOf(store)).toEqual([['success', 'Tunel byl aktivován.']])
  })
})

describe('a refused session', () => {
  const refusedState = { authenticated: true, refused: true }
  const refusal = fail('OAuth chyba: invalid_grant Refresh token is invalid.')

  it('asks for the session only once the agent sends the page its events', async () => {
    const { fake, store } = setup()
    const open = deferred<void>()
    fake.listen = (sink) => {
      FakeTransport.prototype.listen.call(fake, sink)
      return open.promise
    }
    fake.answer('checkForUpdate', () => ({})).answer('authState', () => ({ authenticated: false, refused: false }))
    const done = store.init()
    await settle()
    expect(fake.methods()).toEqual(['checkForUpdate'])
    expect(store.ready).toBe(false)
    open.resolve()
    await done
    expect(fake.methods()).toEqual(['checkForUpdate', 'authState'])
    expect(store.ready).toBe(true)
  })

  it.each([
    { name: 'known at start', atStart: true },
    { name: 'told by an event while signed in', atStart: false },
  ])('$name: no list is asked for, no toast, until the user signs out', async ({ atStart }) => {
    const { fake, store } = setup()
    fake
      .answer('checkForUpdate', () => ({}))
      .answer('authState', () => (atStart ? refusedState : { authenticated: true, refused: false }))
      .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)]))
      .answer('detectPohoda', () => rawDetectFound)
      .answer('reconcileCompanies', () => [])
      .answer('logout', () => null)
    await store.init()
    await settle()
    if (!atStart) {
      expect(store.companies).toHaveLength(1)
      fake.answer('authState', () => refusedState).answer('listCompaniesPage', refusal)
      fake.emit('auth:state', refusedState)
      await store.loadCompanies()
    }
    expect(store.authenticated).toBe(true)
    expect(store.refused).toBe(true)
    expect(fake.methods().filter((m) => m === 'listCompaniesPage')).toHaveLength(atStart ? 0 : 2)
    expect(store.toasts).toEqual([])
    await store.logout()
    expect([store.authenticated, store.refused]).toEqual([false, false])
  })

  it('a failed call of a session not refused is still told', async () => {
    const { fake, store } = setup()
    fake.answer('authState', () => ({ authenticated: true, refused: false })).answer('listCompaniesPage', fail('Služba neodpovídá.'))
    await store.loadCompanies()
    expect(toastsOf(store)).toEqual([['error', 'Služba neodpovídá.']])
  })

  it.each([
    { name: 'a sign-in', event: 'auth:changed', payload: true, reloads: 1 },
    { name: 'the session taken back', event: 'auth:state', payload: { authenticated: true, refused: false }, reloads: 1 },
    { name: 'a sign-out elsewhere', event: 'auth:changed', payload: false, reloads: 0 },
  ])('$name ends the refusal', async ({ event, payload, reloads }) => {
    const { fake, store } = setup()
    fake
      .answer('checkForUpdate', () => ({}))
      .answer('authState', () => refusedState)
      .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)]))
      .answer('detectPohoda', () => rawDetectFound)
      .answer('reconcileCompanies', () => [])
    await store.init()
    expect(store.refused).toBe(true)
    fake.emit(event, payload)
    await settle()
    expect(store.refused).toBe(false)
    expect(fake.methods().filter((m) => m === 'listCompaniesPage')).toHaveLength(reloads)
  })
})

describe('login and logout', () => {
  it('a refused sign-in is no longer told once one succeeds; other toasts stay', async () => {
    const { fake, store } = setup()
    fake.answer('loginWithPassword', fail('Neplatné uživatelské jméno nebo heslo.'))
    await store.login('jan', 'spatne')
    store.pushToast('info', 'Jiná zpráva')
    fake
      .answer('loginWithPassword', () => null)
      .answer('isAuthenticated', () => true)
      .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)]))
    await store.login('jan', 'heslo')
    expect(toastsOf(store)).toEqual([['info', 'Jiná zpráva']])
  })

  it.each([
    {
      name: 'accepted',
      answers: (f: FakeTransport) =>
        f
          .answer('loginWithPassword', () => null)
          .answer('isAuthenticated', () => true)
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)])),
      calls: ['loginWithPassword', 'isAuthenticated', 'listCompaniesPage'],
      authenticated: true,
      toasts: [],
    },
    {
      name: 'refused with the service text',
      answers: (f: FakeTransport) => f.answer('loginWithPassword', fail('Neplatné uživatelské jméno nebo heslo.')),
      calls: ['loginWithPassword'],
      authenticated: false,
      toasts: [['error', 'Neplatné uživatelské jméno nebo heslo.']],
    },
    {
      name: 'refused without a text',
      answers: (f: FakeTransport) => f.answer('loginWithPassword', fail('')),
      calls: ['loginWithPassword'],
      authenticated: false,
      toasts: [['error', 'Přihlášení se nezdařilo. Zkontrolujte uživatelské jméno a heslo.']],
    },
    {
      name: 'accepted but the session is not there',
      answers: (f: FakeTransport) => f.answer('loginWithPassword', () => null).answer('isAuthenticated', () => false),
      calls: ['loginWithPassword', 'isAuthenticated'],
      authenticated: false,
      toasts: [],
    },
  ])('login $name', async ({ answers, calls, authenticated, toasts }) => {
    const { fake, store } = setup()
    answers(fake)
    const done = store.login(' jan.novak ', 'tajné heslo')
    expect(store.loggingIn).toBe(true)
    await done
    expect(store.loggingIn).toBe(false)
    expect(fake.methods()).toEqual(calls)
    expect(fake.calls[0]?.args).toEqual([' jan.novak ', 'tajné heslo'])
    expect(store.authenticated).toBe(authenticated)
    expect(toastsOf(store)).toEqual(toasts)
  })

  it('logout signs out and empties the companies', async () => {
    const { fake, store } = setup()
    fake.answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)])).answer('logout', () => null)
    store.authenticated = true
    await store.loadCompanies()
    await store.logout()
    expect(store.authenticated).toBe(false)
    expect(store.companies).toEqual([])
  })

  it('a failed logout is passed to the caller and changes nothing', async () => {
    const { fake, store } = setup()
    fake.answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1)])).answer('logout', fail('Odhlášení selhalo.'))
    store.authenticated = true
    await store.loadCompanies()
    await expect(store.logout()).rejects.toThrow('Odhlášení selhalo.')
    expect(store.authenticated).toBe(true)
    expect(store.companies).toHaveLength(1)
  })
})

describe('company list', () => {
  it('loadCompanies replaces the list with page 1', async () => {
    const { fake, store } = setup()
    const page = deferred()
    fake.answer('listCompaniesPage', () => page.promise)
    store.companies = [companyVM(rawCompany(99))]
    store.companiesPage = 3
    const done = store.loadCompanies()
    expect(store.loadingCompanies).toBe(true)
    page.resolve(rawPage(1, 30, [rawCompany(1, 11), rawCompany(2)]))
    await done
    expect(fake.calls).toEqual([{ method: 'listCompaniesPage', args: [1] }])
    expect(store.companies.map((c) => c.id)).toEqual([1, 2])
    expect(store.companiesTotal).toBe(30)
    expect(store.companiesPage).toBe(1)
    expect(store.loadingCompanies).toBe(false)
  })

  it.each([
    ['the agent text', 'Služba Saldex neodpovídá.', 'Služba Saldex neodpovídá.'],
    ['the fallback', '', 'Nepodařilo se načíst firmy.'],
  ])('a failed loadCompanies keeps the list and shows %s', async (_, text, toast) => {
    const { fake, store } = setup()
    fake.answer('listCompaniesPage', () => rawPage(1, 2, [rawCompany(1), rawCompany(2)]))
    await store.loadCompanies()
    fake.answer('listCompaniesPage', fail(text))
    await store.loadCompanies()
    expect(store.companies.map((c) => c.id)).toEqual([1, 2])
    expect(toastsOf(store)).toEqual([['error', toast]])
    expect(store.loadingCompanies).toBe(false)
  })

  async function withFirstPage(total: number, ids: number[]) {
    const s = setup()
    s.fake.answer('listCompaniesPage', () => rawPage(1, total, ids.map((id) => rawCompany(id))))
    await s.store.loadCompanies()
    s.fake.calls.length = 0
    return s
  }

  it('loadMoreCompanies appends only new companies; total and page follow the result', async () => {
    const { fake, store } = await withFirstPage(5, [1, 2])
    fake.answer('listCompaniesPage', () => rawPage(4, 4, [rawCompany(2), rawCompany(3), rawCompany(4), rawCompany(3)]))
    const done = store.loadMoreCompanies()
    expect(store.loadingMoreCompanies).toBe(true)
    await done
    expect(fake.calls).toEqual([{ method: 'listCompaniesPage', args: [2] }])
    expect(store.companies.map((c) => c.id)).toEqual([1, 2, 3, 4])
    expect(store.companiesTotal).toBe(4)
    expect(store.companiesPage).toBe(4)
    expect(store.loadingMoreCompanies).toBe(false)
  })

  it.each([
    ['', true],
    ['firma 1', true],
    ['FIRMA 1', true],
    ['irm', true],
    ['10000001', true],
    ['1000 0001', true],
    ['novak', false],
  ])('the search %j finds "Firma 1" (IČO 10000001): %s', (query, found) => {
    expect(matchesSearch(companyVM(rawCompany(1)), query)).toBe(found)
  })

  it('a search: case and diacritics do not matter', () => {
    expect(matchesSearch({ ...companyVM(rawCompany(1)), name: 'Stavby Novák s.r.o.' }, ' NOVAK ')).toBe(true)
  })

  it('a search the loaded pages do not answer loads page after page until one does', async () => {
    const { fake, store } = await withFirstPage(12, [1, 2, 3])
    fake.answer('listCompaniesPage', (p: number) => rawPage(p, 12, [1, 2, 3].map((i) => rawCompany((p - 1) * 3 + i))))
    store.query = 'Firma 8'
    await settle()
    expect(fake.calls.map((c) => c.args)).toEqual([[2], [3]])
    expect(store.visibleCompanies.map((c) => c.name)).toEqual(['Firma 8'])
    store.query = 'Nikdo takový'
    await settle()
    expect(fake.calls.map((c) => c.args)).toEqual([[2], [3], [4]])
    expect(store.visibleCompanies).toEqual([])
    expect(store.moreRemain).toBe(false)
    store.query = ''
    expect(store.visibleCompanies).toHaveLength(12)
  })

  it('the tunnel summary counts the loaded tunnels and those running', async () => {
    const { store } = setup()
    store.companies = [rawCompany(1, 11, 'running'), rawCompany(2, 12), rawCompany(3), rawCompany(4, 14, 'running')].map(companyVM)
    expect(store.tunnelSummary).toEqual({ active: 2, total: 3 })
  })

  it('loadMoreCompanies asks for the page after the last one loaded', async () => {
    const { fake, store } = await withFirstPage(9, [1, 2, 3])
    fake.answer('listCompaniesPage', (p: number) => rawPage(p, 9, [rawCompany(p * 3 + 1)]))
    await store.loadMoreCompanies()
    await store.loadMoreCompanies()
    expect(fake.calls.map((c) => c.args)).toEqual([[2], [3]])
  })

  it.each([
    ['while page 1 loads', (s: ReturnType<typeof setup>['store']) => (s.loadingCompanies = true)],
    ['while a further page loads', (s: ReturnType<typeof setup>['store']) => (s.loadingMoreCompanies = true)],
    ['with all companies loaded', (s: ReturnType<typeof setup>['store']) => (s.companiesTotal = 2)],
    ['with more companies held than the total', (s: ReturnType<typeof setup>['store']) => (s.companiesTotal = 1)],
  ])('loadMoreCompanies makes no call %s', async (_, arrange) => {
    const { fake, store } = await withFirstPage(5, [1, 2])
    arrange(store)
    await store.loadMoreCompanies()
    expect(fake.calls).toEqual([])
  })

  it('a failed further page keeps the list and the page number', async () => {
    const { fake, store } = await withFirstPage(5, [1, 2])
    fake.answer('listCompaniesPage', fail(''))
    await store.loadMoreCompanies()
    expect(store.companies.map((c) => c.id)).toEqual([1, 2])
    expect(store.companiesPage).toBe(1)
    expect(toastsOf(store)).toEqual([['error', 'Nepodařilo se načíst další firmy.']])
    expect(store.loadingMoreCompanies).toBe(false)
  })
})

describe('tunnel settings', () => {
  const settings = { tunnelId: 11, username: 'admin', pass: '', ico: '12345678', mserverLocalPort: 0 }

  it('testConnection hands back the agent result, shows nothing and detects POHODA again', async () => {
    const { fake, store } = setup()
    fake.answer('testConnection', () => ({ outcome: 'bad_credentials', ok: false, message: 'Špatné jméno nebo heslo.' }))
    fake.answer('detectPohoda', () => rawDetectFound)
    const r = await store.testConnection(settings)
    await settle()
    // The test may have started the mServer: the cards' mServer line follows.
    expect(fake.calls).toEqual([
      { method: 'testConnection', args: [settings] },
      { method: 'detectPohoda', args: [] },
    ])
    expect(r).toEqual({ outcome: 'bad_credentials', ok: false, message: 'Špatné jméno nebo heslo.', detail: '' })
    expect(store.toasts).toEqual([])
  })

  it('saveTunnel saves, reloads the list, and reports success', async () => {
    const { fake, store } = setup()
    fake.answer('saveTunnelSettings', () => null).answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
    expect(await store.saveTunnel(settings)).toBe(true)
    expect(fake.calls).toEqual([
      { method: 'saveTunnelSettings', args: [settings] },
      { method: 'listCompaniesPage', args: [1] },
    ])
    expect(toastsOf(store)).toEqual([['success', 'Údaje propojení byly uloženy.']])
  })

  it.each([
    ['Služba odmítla hodnotu portu.', 'Služba odmítla hodnotu portu.'],
    ['', 'Uložení se nezdařilo.'],
    ['API chyba (HTTP 422)', 'API chyba (HTTP 422)'],
  ])('saveTunnel refused with %j reports false', async (text, toast) => {
    const { fake, store } = setup()
    fake.answer('saveTunnelSettings', fail(text))
    expect(await store.saveTunnel(settings)).toBe(false)
    expect(fake.methods()).toEqual(['saveTunnelSettings'])
    expect(toastsOf(store)).toEqual([['error', toast]])
  })
})

it.each([
  ['Port mServeru: Tento port už používá jiný tunel.', { mserverLocalPort: 'Tento port už používá jiný tunel.' }],
  ['IČO: IČO musí být prázdné, nebo mít přesně 8 číslic.', { ico: 'IČO musí být prázdné, nebo mít přesně 8 číslic.' }],
  ['Heslo: Příliš krátké.', { pass: 'Příliš krátké.' }],
])('saveTunnel refused at a field (%j) answers that field and shows no toast', async (text, field) => {
  const { fake, store } = setup()
  fake.answer('saveTunnelSettings', fail(text))
  expect(await store.saveTunnel({ tunnelId: 1, username: '', pass: '', ico: '', mserverLocalPort: 444 })).toEqual(field)
  expect(store.toasts).toEqual([])
})

describe('activation', () => {
  const stoppedDetection = () =>
    pohodaDetectVM({ ...rawDetectFound, instances: rawDetectFound.instances.map((i) => ({ ...i, running: false })) })
  const neutral = { success: false, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 }

  it.each([
    {
      name: 'started',
      answer: () => ({ success: true, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 }),
      toasts: [],
      mismatch: null,
    },
    {
      name: 'refused with a message',
      answer: () => ({ success: false, message: 'mServer pro IČO 123 nebyl nalezen.', needsPortUpdate: false }),
      toasts: [['error', 'mServer pro IČO 123 nebyl nalezen.']],
      mismatch: null,
    },
    {
      name: 'refused without a message',
      answer: () => ({ success: false }),
      toasts: [],
      mismatch: null,
    },
    {
      name: 'on another port, even with success false and a message',
      answer: () => ({ success: false, message: 'Port se liší.', needsPortUpdate: true, currentPort: 444, detectedPort: 5336 }),
      toasts: [],
      mismatch: { tunnelId: 11, currentPort: 444, detectedPort: 5336 },
    },
    {
      name: 'failed call with the agent text',
      answer: fail('Konfiguraci tunelu se nepodařilo stáhnout.'),
      toasts: [['error', 'Konfiguraci tunelu se nepodařilo stáhnout.']],
      mismatch: null,
      result: neutral,
    },
    {
      name: 'failed call without a text',
      answer: fail(''),
      toasts: [['error', 'Aktivace propojení se nezdařila.']],
      mismatch: null,
      result: neutral,
    },
  ])('activate: $name', async ({ answer, toasts, mismatch, result }) => {
    const { fake, store } = setup()
    const gate = deferred()
    fake.answer('activateTunnel', async () => {
      await gate.promise
      return answer()
    })
    // Whatever the outcome, the activation may have started the mServer.
    store.pohoda = stoppedDetection()
    fake.answer('detectPohoda', () => rawDetectFound)
    const done = store.activate(11)
    expect(store.isBusy(11)).toBe(true)
    gate.resolve(null)
    const r = await done
    await settle()
    expect(fake.calls).toEqual([
      { method: 'activateTunnel', args: [11] },
      { method: 'detectPohoda', args: [] },
    ])
    expect(store.pohoda?.instances.map((i) => i.running)).toEqual([true])
    expect(store.isBusy(11)).toBe(false)
    expect(toastsOf(store)).toEqual(toasts)
    expect(store.portMismatch).toEqual(mismatch)
    if (result) expect(r).toEqual(result)
  })

  it.each([
    { name: 'no port and POHODA lists its mServer', port: 0, ico: '10000001', mismatch: { tunnelId: 11, currentPort: 0, detectedPort: 5336 }, toasts: [] },
    { name: 'no port and POHODA lists another', port: 0, ico: '99999999', mismatch: null, toasts: [['error', 'Není nastavený port mServeru. Upravte propojení (tužka) a uložte port.']] },
    { name: 'a stored port', port: 444, ico: '10000001', mismatch: null, toasts: [['error', 'Není nastavený port mServeru. Upravte propojení (tužka) a uložte port.']] },
  ])('activate refused for a missing port with $name', async ({ port, ico, mismatch, toasts }) => {
    const { fake, store } = setup()
    const c = companyVM(rawCompany(1, 11))
    c.tunnel!.mserverLocalPort = port
    c.tunnel!.ico = ico
    store.companies = [c]
    store.pohoda = pohodaDetectVM({ ...rawDetectFound, instances: [{ ...rawDetectFound.instances[0], ico: '10000001' }] })
    fake.answer('detectPohoda', () => rawDetectFound)
    fake.answer('activateTunnel', () => ({
      success: false,
      message: 'Není nastavený port mServeru. Upravte propojení (tužka) a uložte port.',
      needsPortUpdate: false,
      currentPort: 0,
      detectedPort: 0,
    }))
    await store.activate(11)
    expect(store.portMismatch).toEqual(mismatch)
    expect(toastsOf(store)).toEqual(toasts)
  })

  it('a failed detection after an activation keeps the last one and is silent', async () => {
    const { fake, store } = setup()
    store.pohoda = stoppedDetection()
    fake.answer('activateTunnel', () => ({ success: true })).answer('detectPohoda', fail('Pohoda neodpovídá.'))
    await store.activate(11)
    await settle()
    expect(fake.methods()).toEqual(['activateTunnel', 'detectPohoda'])
    expect(store.pohoda?.instances.map((i) => i.running)).toEqual([false])
    expect(store.toasts).toEqual([])
  })

  async function withMismatch() {
    const s = setup()
    s.store.portMismatch = { tunnelId: 11, currentPort: 444, detectedPort: 5336 }
    s.fake.answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
    return s
  }

  it.each([
    { name: 'accepted', answer: () => ({ success: true }), toasts: [], reload: true },
    {
      name: 'refused with a message',
      answer: () => ({ success: false, message: 'mServer neodpovídá.' }),
      toasts: [['error', 'mServer neodpovídá.']],
      reload: true,
    },
    { name: 'failed call', answer: fail(''), toasts: [['error', 'Aktivace se nezdařila.']], reload: false },
  ])('confirmPortUpdate $name', async ({ answer, toasts, reload }) => {
    const { fake, store } = await withMismatch()
    fake.answer('activateTunnelWithPort', answer).answer('detectPohoda', () => rawDetectFound)
    store.pohoda = stoppedDetection()
    const done = store.confirmPortUpdate()
    expect(store.portMismatch).toBeNull()
    expect(store.isBusy(11)).toBe(true)
    await done
    await settle()
    expect(fake.calls[0]).toEqual({ method: 'activateTunnelWithPort', args: [11, 5336] })
    expect(fake.methods().slice(1)).toEqual(reload ? ['listCompaniesPage', 'detectPohoda'] : ['detectPohoda'])
    expect(store.pohoda?.instances.map((i) => i.running)).toEqual([true])
    expect(toastsOf(store)).toEqual(toasts)
    expect(store.isBusy(11)).toBe(false)
  })

  it('confirmPortUpdate without a pending question and cancelPortMismatch make no call', async () => {
    const { fake, store } = await withMismatch()
    store.cancelPortMismatch()
    expect(store.portMismatch).toBeNull()
    await store.confirmPortUpdate()
    expect(fake.calls).toEqual([])
  })

  it.each([
    ['stopped', () => null, [['info', 'Tunel byl deaktivován.']]],
    ['failed with the agent text', fail('Tunel nelze zastavit.'), [['error', 'Tunel nelze zastavit.']]],
    ['failed without a text', fail(''), [['error', 'Nepodařilo se deaktivovat tunel.']]],
  ])('deactivate %s', async (_, answer, toasts) => {
    const { fake, store } = setup()
    fake.answer('deactivateTunnel', answer)
    const done = store.deactivate(12)
    expect(store.isBusy(12)).toBe(true)
    await done
    expect(fake.calls).toEqual([{ method: 'deactivateTunnel', args: [12] }])
    expect(store.isBusy(12)).toBe(false)
    expect(toastsOf(store)).toEqual(toasts)
  })
})

describe('update notice', () => {
  it.each([
    { status: 'update_required', calls: ['openUpdateURL', 'quitApp'], stays: true },
    { status: 'update_available', calls: ['openUpdateURL'], stays: false },
  ])('doUpdate for $status', async ({ status, calls, stays }) => {
    const { fake, store } = setup()
    fake.answer('openUpdateURL', () => null).answer('quitApp', () => null)
    store.update = { status, updateUrl: 'https://saldex.test/agent.msi', version: 'v1.0.0' }
    await store.doUpdate()
    expect(fake.methods()).toEqual(calls)
    expect(fake.calls[0]?.args).toEqual(['https://saldex.test/agent.msi'])
    expect(store.update !== null).toBe(stays)
  })

  it('doUpdate without an offer, and dismissUpdate, make no call', async () => {
    const { fake, store } = setup()
    await store.doUpdate()
    store.update = { status: 'update_available', updateUrl: 'u', version: 'v' }
    store.dismissUpdate()
    expect(store.update).toBeNull()
    expect(fake.calls).toEqual([])
  })

  it('quitApp asks the agent to quit', async () => {
    const { fake, store } = setup()
    fake.answer('quitApp', () => null)
    await store.quitApp()
    expect(fake.methods()).toEqual(['quitApp'])
  })
})

describe('POHODA', () => {
  const notFound = { found: false, exePath: '', instances: null, error: 'Pohoda.exe nebyl nalezen.' }

  it.each([
    {
      name: 'found, with fixes',
      detect: () => rawDetectFound,
      reconcile: () => [rawProposal(11, 'port_mismatch', true)],
      quiet: false,
      proposals: 1,
      toasts: [],
    },
    {
      name: 'found, all in order',
      detect: () => rawDetectFound,
      reconcile: () => null,
      quiet: false,
      proposals: 0,
      toasts: [['success', 'Nastavení firem odpovídá mServerům v Pohodě.']],
    },
    {
      name: 'found, all in order, quietly',
      detect: () => rawDetectFound,
      reconcile: () => [],
      quiet: true,
      proposals: 0,
      toasts: [],
    },
    { name: 'with a detection error', detect: () => notFound, quiet: false, proposals: 0, toasts: [['error', 'Pohoda.exe nebyl nalezen.']] },
    { name: 'with a detection error, quietly', detect: () => notFound, quiet: true, proposals: 0, toasts: [] },
    {
      name: 'reconciliation failing',
      detect: () => rawDetectFound,
      reconcile: fail('Služba Saldex neodpovídá.'),
      quiet: false,
      proposals: 1,
      toasts: [['error', 'Služba Saldex neodpovídá.']],
    },
    { name: 'detection failing', detect: fail(''), quiet: false, proposals: 1, toasts: [['error', 'Detekce Pohody se nezdařila.']] },
    { name: 'detection failing, quietly', detect: fail(''), quiet: true, proposals: 1, toasts: [] },
  ])('detectAndReconcile $name', async ({ detect, reconcile, quiet, proposals, toasts }) => {
    const { fake, store } = setup()
    store.proposals = [reconcileProposal(rawProposal(9, 'mserver_stopped', false))]
    const gate = deferred()
    fake.answer('detectPohoda', async () => {
      await gate.promise
      return detect()
    })
    if (reconcile) fake.answer('reconcileCompanies', reconcile)
    const done = store.detectAndReconcile(quiet)
    expect(store.pohodaLoading).toBe(!quiet)
    gate.resolve(null)
    await done
    expect(store.pohodaLoading).toBe(false)
    expect(store.proposals).toHaveLength(proposals)
    expect(toastsOf(store)).toEqual(toasts)
  })

  it('detectAndReconcile stores the detection with its instances', async () => {
    const { fake, store } = setup()
    fake.answer('detectPohoda', () => rawDetectFound).answer('reconcileCompanies', () => [])
    await store.detectAndReconcile()
    expect(store.pohoda?.exePath).toBe(rawDetectFound.exePath)
    expect(store.pohoda?.instances[0]).toMatchObject({ name: 'Firma_2026', port: 5336, uris: [] })
    expect(store.pohoda?.error).toBe('')
  })

  it.each([
    {
      name: 'a valid file',
      pick: () => rawDetectFound,
      calls: ['pickPohodaExe', 'reconcileCompanies'],
      toasts: [['success', 'Cesta k Pohoda.exe byla uložena.']],
    },
    {
      name: 'a file that cannot list its mServers',
      pick: () => ({ ...rawDetectFound, error: 'Seznam mServerů se nepodařilo načíst.' }),
      calls: ['pickPohodaExe'],
      toasts: [],
    },
    { name: 'no file', pick: () => ({ found: false, exePath: '' }), calls: ['pickPohodaExe'], toasts: [] },
    {
      name: 'a failed choice',
      pick: fail(''),
      calls: ['pickPohodaExe'],
      toasts: [['error', 'Výběr Pohoda.exe se nezdařil.']],
    },
  ])('pickPohodaExe with $name', async ({ pick, calls, toasts }) => {
    const { fake, store } = setup()
    fake.answer('pickPohodaExe', pick).answer('reconcileCompanies', () => [rawProposal(11, 'port_mismatch', true)])
    const done = store.pickPohodaExe()
    expect(store.pohodaLoading).toBe(true)
    await done
    expect(store.pohodaLoading).toBe(false)
    expect(fake.methods()).toEqual(calls)
    expect(store.proposals).toHaveLength(calls.includes('reconcileCompanies') ? 1 : 0)
    expect(toastsOf(store)).toEqual(toasts)
  })

  it.each([
    {
      name: 'a cancelled dialog',
      pick: () => rawDetectFound,
      exePath: rawDetectFound.exePath,
      toasts: [],
    },
    {
      name: 'a file that is no Pohoda.exe',
      pick: () => ({ found: false, exePath: '', error: 'Vybraný soubor není Pohoda.exe.' }),
      exePath: rawDetectFound.exePath,
      toasts: [['error', 'Vybraný soubor není Pohoda.exe.']],
    },
    {
      name: 'a dialog that cannot be shown',
      pick: () => ({ found: false, exePath: '', error: 'Ruční výběr souboru není v tomto prostředí dostupný.' }),
      exePath: rawDetectFound.exePath,
      toasts: [['error', 'Ruční výběr souboru není v tomto prostředí dostupný.']],
    },
    {
      name: 'another Pohoda.exe',
      pick: () => ({ ...rawDetectFound, exePath: 'D:\\POHODA\\Pohoda.exe' }),
      exePath: 'D:\\POHODA\\Pohoda.exe',
      toasts: [['success', 'Cesta k Pohoda.exe byla uložena.']],
    },
  ])('pickPohodaExe with a POHODA found and $name', async ({ pick, exePath, toasts }) => {
    const { fake, store } = setup()
    fake.answer('detectPohoda', () => rawDetectFound).answer('reconcileCompanies', () => [])
    await store.refreshPohoda()
    fake.answer('pickPohodaExe', pick)
    await store.pickPohodaExe()
    expect(store.pohoda?.found).toBe(true)
    expect(store.pohoda?.exePath).toBe(exePath)
    expect(store.pohoda?.instances).toHaveLength(1)
    expect(toastsOf(store)).toEqual(toasts)
  })

  it('startMserver only starts the instance: no detection and no timer until the agent tells', async () => {
    const { fake, store } = setup()
    fake.answer('startMserver', () => null).answer('detectPohoda', () => rawDetectFound).answer('reconcileCompanies', () => [])
    await store.startMserver('Firma_2026')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(fake.calls).toEqual([{ method: 'startMserver', args: ['Firma_2026'] }])
    expect(vi.getTimerCount()).toBe(0)
  })

  it.each([
    ['Spouštím mServer „Firma_2026"…', 'mserver-start:Firma_2026'],
    ['mServer „Firma „A"" se spouští…', 'mserver-start:Firma „A"'],
    ['mServer Firma_2026 byl spuštěn.', undefined],
  ])('the notice %j is about %j', (message, topic) => {
    expect(mserverStartTopic(message)).toBe(topic)
  })

  it('startMserver failing shows its text and detects nothing', async () => {
    const { fake, store } = setup()
    fake.answer('startMserver', fail(''))
    await store.startMserver('Firma_2026')
    expect(fake.methods()).toEqual(['startMserver'])
    expect(toastsOf(store)).toEqual([['error', 'mServer se nepodařilo spustit.']])
  })

  it('refreshPohoda failing keeps the last detection and is silent', async () => {
    const { fake, store } = setup()
    fake.answer('detectPohoda', () => rawDetectFound)
    await store.refreshPohoda()
    fake.answer('detectPohoda', fail('nedostupné'))
    await store.refreshPohoda()
    expect(store.pohoda?.found).toBe(true)
    expect(store.toasts).toEqual([])
  })

  it('applyProposal sends the proposal whole, then reloads the list and the proposals', async () => {
    const { fake, store } = setup()
    const proposal = reconcileProposal(rawProposal(11, 'port_mismatch', true))
    const gate = deferred()
    fake
      .answer('applyReconcileProposal', () => gate.promise)
      .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
      .answer('reconcileCompanies', () => null)
    store.proposals = [proposal]
    const done = store.applyProposal(proposal)
    expect(store.applyingKey).toBe('11:port_mismatch')
    gate.resolve(null)
    await done
    expect(fake.calls[0]).toEqual({ method: 'applyReconcileProposal', args: [proposal] })
    expect(fake.calls[0]?.args[0]).toMatchObject({ mserverName: 'Firma_2026', currentPort: 444, proposedPort: 5336, proposedIco: '' })
    expect(fake.methods()).toEqual(['applyReconcileProposal', 'listCompaniesPage', 'reconcileCompanies'])
    expect(store.proposals).toEqual([])
    expect(store.applyingKey).toBeNull()
    expect(toastsOf(store)).toEqual([['success', 'Oprava byla uložena.']])
  })

  it('applyProposal refused keeps the proposals', async () => {
    const { fake, store } = setup()
    const proposal = reconcileProposal(rawProposal(11, 'port_mismatch', true))
    fake.answer('applyReconcileProposal', fail(''))
    store.proposals = [proposal]
    await store.applyProposal(proposal)
    expect(fake.methods()).toEqual(['applyReconcileProposal'])
    expect(store.proposals).toEqual([proposal])
    expect(store.applyingKey).toBeNull()
    expect(toastsOf(store)).toEqual([['error', 'Opravu se nepodařilo uložit.']])
  })
})

describe('settings', () => {
  const raw = { autostart: true, saldexUrl: 'https://saldex.test', version: 'v1.1.0', buildDate: '19.06.2026 12:24' }

  it('loadSettings stores the settings; a failure shows its toast', async () => {
    const { fake, store } = setup()
    fake.answer('getSettings', () => raw)
    await store.loadSettings()
    expect(store.settings).toEqual(raw)
    fake.answer('getSettings', fail(''))
    await store.loadSettings()
    expect(store.settings).toEqual(raw)
    expect(toastsOf(store)).toEqual([['error', 'Nepodařilo se načíst nastavení.']])
  })

  it('setAutostart changes the switch when the agent accepts', async () => {
    const { fake, store } = setup()
    fake.answer('getSettings', () => raw).answer('setAutostart', () => null)
    await store.loadSettings()
    await store.setAutostart(false)
    expect(fake.calls[1]).toEqual({ method: 'setAutostart', args: [false] })
    expect(store.settings?.autostart).toBe(false)
    expect(store.toasts).toEqual([])
  })

  it('setAutostart failing re-reads the settings so the switch shows the real state', async () => {
    const { fake, store } = setup()
    fake.answer('getSettings', () => raw).answer('setAutostart', fail('Přístup k registru byl odepřen.'))
    await store.loadSettings()
    store.settings!.autostart = false
    await store.setAutostart(false)
    expect(fake.methods()).toEqual(['getSettings', 'setAutostart', 'getSettings'])
    expect(store.settings?.autostart).toBe(true)
    expect(toastsOf(store)).toEqual([['error', 'Přístup k registru byl odepřen.']])
  })

  it('setAutostart before the settings are loaded leaves them unloaded', async () => {
    const { fake, store } = setup()
    fake.answer('setAutostart', () => null)
    await store.setAutostart(true)
    expect(store.settings).toBeNull()
  })

  it('setAutostart failing without a text shows the fallback', async () => {
    const { fake, store } = setup()
    fake.answer('setAutostart', fail('')).answer('getSettings', () => raw)
    await store.setAutostart(true)
    expect(toastsOf(store)).toEqual([['error', 'Nepodařilo se změnit automatické spuštění.']])
    expect(store.settings).toEqual(raw)
  })
})

describe('diagnostics', () => {
  const rows = (store: ReturnType<typeof setup>['store']) => store.checks.map((r) => `${r.id}=${r.status}`)

  it('the checklist fills in from the events of its own run only, and the answer settles it', async () => {
    const { fake, store } = setup()
    const answer = deferred()
    fake.answer('runDiagnostics', () => answer.promise)
    const run = store.runChecks()
    await settle()
    expect([store.checksRunning, fake.methods()]).toEqual([true, ['runDiagnostics']])
    fake.emit('diagnostics:started', { runId: 7, steps: rawPlan })
    // Another page's run, started meanwhile, neither replaces the plan nor fills it in.
    fake.emit('diagnostics:started', { runId: 8, steps: rawPlan.slice(0, 1) })
    fake.emit('diagnostics:step', { runId: 8, step: rawStep('service.dns', 'failed') })
    fake.emit('diagnostics:step', { runId: 7, step: rawStep('service.tls', 'failed') })
    fake.emit('diagnostics:step', { runId: 7, step: rawStep('session.token', 'ok') })
    expect(rows(store)).toEqual(['service.dns=pending', 'service.tls=failed', 'session.token=ok', 'tunnel.101.login=pending'])
    expect([store.checksDone, store.problemCount]).toEqual([2, 1])
    expect(store.checkGroups.map((g) => [g.name, g.rows.length])).toEqual([
      ['Služba Saldex', 2],
      ['Přihlášení', 1],
      ['Tunel: Pekárna Alfa', 1],
    ])
    expect(store.checks[1]).toEqual({
      ...rawPlan[1],
      status: 'failed',
      durationMs: 85,
      detail: 'service.tls: nalezeno',
      advice: 'service.tls: co dělat.',
    })
    answer.resolve(rawReport(7, ['ok', 'failed', 'ok', 'warning']))
    await run
    expect(rows(store)).toEqual(['service.dns=ok', 'service.tls=failed', 'session.token=ok', 'tunnel.101.login=warning'])
    expect([store.checksRunning, store.checksRunId, store.checksReport?.durationMs, store.problemCount]).toEqual([false, 7, 3210, 2])
    // Once the run has ended, a late event of it or another run's changes nothing.
    fake.emit('diagnostics:step', { runId: 7, step: rawStep('service.dns', 'failed') })
    fake.emit('diagnostics:started', { runId: 9, steps: [] })
    expect(rows(store)).toEqual(['service.dns=ok', 'service.tls=failed', 'session.token=ok', 'tunnel.101.login=warning'])
    expect(store.toasts).toEqual([])
  })

  it("a call that shares a run going on, whose plan it missed, shows that run's steps as they finish", async () => {
    const { fake, store } = setup()
    fake.answer('runDiagnostics', () => rawReport(3, ['failed']))
    await store.runChecks()
    const answer = deferred()
    fake.answer('runDiagnostics', () => answer.promise)
    const again = store.runChecks()
    await settle()
    // A new run starts with an empty list; the last answer stays until the next one.
    expect([store.checks, store.checksReport?.runId, store.checksError]).toEqual([[], 3, ''])
    fake.emit('diagnostics:step', { runId: 4, step: rawStep('session.token', 'failed') })
    fake.emit('diagnostics:step', { runId: 5, step: rawStep('service.dns', 'ok') })
    fake.emit('diagnostics:started', { runId: 5, steps: rawPlan })
    fake.emit('diagnostics:step', { runId: 4, step: rawStep('service.dns', 'ok') })
    expect(rows(store)).toEqual(['session.token=failed', 'service.dns=ok'])
    answer.resolve(rawReport(4, []))
    await again
    expect(rows(store)).toEqual(['service.dns=ok', 'service.tls=ok', 'session.token=ok', 'tunnel.101.login=ok'])
    expect([store.problemCount, store.checksReport?.runId]).toEqual([0, 4])
  })

  it.each([
    { statuses: ['ok', 'ok', 'ok', 'ok'], problems: 0 },
    { statuses: ['ok', 'skipped', 'ok', 'skipped'], problems: 0 },
    { statuses: ['warning', 'ok', 'ok', 'ok'], problems: 1 },
    { statuses: ['failed', 'skipped', 'warning', 'failed'], problems: 3 },
  ])('$statuses: $problems problems', async ({ statuses, problems }) => {
    const { fake, store } = setup()
    fake.answer('runDiagnostics', () => rawReport(1, statuses))
    await store.runChecks()
    expect(store.problemCount).toBe(problems)
  })

  it('a second start while one runs asks nothing; a failed run says why in place of the answer', async () => {
    const { fake, store } = setup()
    const answer = deferred()
    fake.answer('runDiagnostics', () => answer.promise)
    const run = store.runChecks()
    await settle()
    await store.runChecks()
    expect(fake.methods()).toEqual(['runDiagnostics'])
    fake.emit('diagnostics:started', { runId: 2, steps: rawPlan })
    fake.emit('diagnostics:step', { runId: 2, step: rawStep('service.dns', 'ok') })
    answer.reject(new Error('Aplikace Saldex Agent neodpovídá.'))
    await run
    expect([store.checksRunning, store.checksError, store.checksReport]).toEqual([false, 'Aplikace Saldex Agent neodpovídá.', null])
    // What finished stays; what did not stays unfinished.
    expect(rows(store)).toEqual(['service.dns=ok', 'service.tls=pending', 'session.token=pending', 'tunnel.101.login=pending'])
    fake.answer('runDiagnostics', fail(''))
    await store.runChecks()
    expect([store.checksError, store.checks]).toEqual(['Kontrolu se nepodařilo dokončit.', []])
    expect(store.toasts).toEqual([])
  })

  describe('the report for support', () => {
    let clipboard: ReturnType<typeof stubClipboard> | undefined
    afterEach(() => clipboard?.restore())
    const report = 'Saldex Agent v1.1.0\nKontroly:\n✕ Překlad adresy api.saldex.cz'

    it.each([
      { how: 'the clipboard', clip: 'writes', sel: 'copies', written: [report], copied: [], manual: '' },
      { how: 'the selection when the clipboard refuses', clip: 'refuses', sel: 'copies', written: [], copied: [report], manual: '' },
      { how: 'the selection without a clipboard', clip: 'missing', sel: 'copies', written: [], copied: [report], manual: '' },
      { how: 'hand when the selection is refused too', clip: 'refuses', sel: 'refuses', written: [], copied: [report], manual: report },
      { how: 'hand when the selection copy throws', clip: 'missing', sel: 'throws', written: [], copied: [], manual: report },
      { how: 'hand when neither exists', clip: 'missing', sel: 'missing', written: [], copied: [], manual: report },
    ] as const)('is copied by $how', async ({ clip, sel, written, copied, manual }) => {
      clipboard = stubClipboard(clip, sel)
      const { fake, store } = setup()
      fake.answer('supportReport', () => report)
      const button = document.body.appendChild(document.createElement('button'))
      button.focus()
      await store.copySupportReport()
      expect([clipboard.written, clipboard.copied, store.manualReport]).toEqual([written, copied, manual])
      expect(toastsOf(store)).toEqual(manual === '' ? [['success', 'Zpráva zkopírována.']] : [])
      // The selection's textarea goes again, and the focus returns to the button that asked.
      expect([document.querySelectorAll('textarea').length, document.activeElement]).toEqual([0, button])
      expect(store.copyingReport).toBe(false)
      button.remove()
      store.closeManualReport()
      expect(store.manualReport).toBe('')
    })

    it('a report that cannot be made is a toast, and nothing is copied', async () => {
      clipboard = stubClipboard('writes', 'copies')
      const { fake, store } = setup()
      fake.answer('supportReport', fail('Diagnostiku se nepodařilo spustit.'))
      await store.copySupportReport()
      expect(toastsOf(store)).toEqual([['error', 'Diagnostiku se nepodařilo spustit.']])
      fake.answer('supportReport', fail(''))
      await store.copySupportReport()
      expect(toastsOf(store)[1]).toEqual(['error', 'Zprávu pro podporu se nepodařilo připravit.'])
      expect([clipboard.written, store.manualReport, store.copyingReport]).toEqual([[], '', false])
    })
  })

  it.each([
    { name: 'opens', answer: () => null, toasts: [] },
    { name: 'says why it cannot', answer: fail('Správce souborů se nepodařilo spustit.'), toasts: [['error', 'Správce souborů se nepodařilo spustit.']] },
    { name: 'falls back to its own text', answer: fail(''), toasts: [['error', 'Složku s logy se nepodařilo otevřít.']] },
  ])('the log folder $name', async ({ answer, toasts }) => {
    const { fake, store } = setup()
    fake.answer('openLogFolder', answer)
    await store.openLogFolder()
    expect(fake.calls).toEqual([{ method: 'openLogFolder', args: [] }])
    expect(toastsOf(store)).toEqual(toasts)
  })
})
