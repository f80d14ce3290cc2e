import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from './App.vue'
import CompaniesView from './components/CompaniesView.vue'
import CompanyCard from './components/CompanyCard.vue'
import ConnectDialog from './components/ConnectDialog.vue'
import DiagnosticsView from './components/DiagnosticsView.vue'
import LoginView from './components/LoginView.vue'
import PohodaView from './components/PohodaView.vue'
import PortMismatchDialog from './components/PortMismatchDialog.vue'
import SettingsView from './components/SettingsView.vue'
import ToastStack from './components/ToastStack.vue'
import UpdateDialog from './components/UpdateDialog.vue'
import { companyVM, pohodaDetectVM, reconcileProposal, type CompanyVM } from './models'
import { deferred, type FakeTransport } from './testing/fake_transport'
import { stubClipboard } from './testing/clipboard'
import { rawCompany, rawDetectFound, rawPage, rawPlan, rawProposal, rawReport, rawStep } from './testing/fixtures'
import { FakeIntersectionObserver, mountAgent } from './testing/mount_agent'
import type { AgentStores } from './testing/stores'
import { saveView, startView } from './view_state'

let mounted: VueWrapper[] = []
function track<T extends { wrapper: VueWrapper }>(m: T): T {
  mounted.push(m.wrapper)
  return m
}

beforeEach(() => {
  startView(null)
  FakeIntersectionObserver.instances = []
  vi.stubGlobal('IntersectionObserver', FakeIntersectionObserver)
})
afterEach(() => {
  for (const w of mounted) w.unmount()
  mounted = []
  vi.unstubAllGlobals()
})

const text = (w: Pick<VueWrapper, 'text'>) => w.text().replace(/\s+/g, ' ').trim()
function button(w: VueWrapper, label: string) {
  const b = w.findAll('button').find((x) => x.text().includes(label))
  if (!b) throw new Error(`no button "${label}"`)
  return b
}
const buttonLabels = (w: VueWrapper) => w.findAll('button').map((b) => text(b))
// A busy button is marked for screen readers but not disabled, which would drop its focus.
const markedBusy = (b: Pick<VueWrapper, 'attributes'>) => {
  if (b.attributes('disabled') !== undefined) throw new Error('a busy button is disabled')
  return b.attributes('aria-disabled') === 'true'
}

describe('App', () => {
  const started = (signedIn: boolean | Promise<unknown>, version: () => unknown = () => 'v1.1.0') =>
    track(
      mountAgent(App, {}, (fake) =>
        fake
          .answer('authState', async () => ({ authenticated: await signedIn, refused: false }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', version)
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => [rawProposal(11, 'port_mismatch', true), rawProposal(12, 'no_mserver', false)]),
      ),
    )

  it('shows the loading screen until the session is known, then the sign-in view', async () => {
    const auth = deferred()
    const { wrapper } = started(auth.promise)
    await flushPromises()
    expect(text(wrapper)).toContain('Načítání…')
    expect(wrapper.findComponent(LoginView).exists()).toBe(false)
    auth.resolve(false)
    await flushPromises()
    expect(text(wrapper)).not.toContain('Načítání…')
    expect(wrapper.findComponent(LoginView).exists()).toBe(true)
  })

  it('signed in: header with tabs and the POHODA badge counting every proposal', async () => {
    const { wrapper } = started(true)
    await flushPromises()
    expect(wrapper.findComponent(CompaniesView).exists()).toBe(true)
    expect(wrapper.find('[data-tab="pohoda"] .badge').text()).toBe('2')
    await wrapper.find('[data-tab="settings"]').trigger('click')
    expect(wrapper.findComponent(SettingsView).exists()).toBe(true)
    expect(wrapper.find('[data-tab="settings"]').classes()).toContain('active')
  })

  it.each([
    { name: 'a version', version: () => 'v1.1.0', want: 'v1.1.0' },
    { name: 'a failed version call', version: () => Promise.reject(new Error('x')), want: null },
  ])('the version badge with $name', async ({ version, want }) => {
    const { wrapper } = started(false, version)
    await flushPromises()
    const badge = wrapper.find('.version')
    expect(badge.exists() ? badge.text() : null).toBe(want)
    if (want) expect(badge.attributes('title')).toBe(`Verze ${want}`)
  })

  it('leaves room below the last card for the toasts while they show', async () => {
    let report: () => void = () => {}
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(cb: () => void) {
          report = cb
        }
        observe() {}
        disconnect() {}
      },
    )
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect')
    const { wrapper, store } = started(true)
    await flushPromises()
    const padding = () => (wrapper.find('main.content').element as HTMLElement).style.paddingBottom
    expect(padding()).toBe('')
    store.pushToast('error', 'Nepodařilo se načíst firmy.')
    // The stack of one toast: 60 px high, its top 140 px above the bottom of a 768 px window.
    rect.mockReturnValue({ top: 768 - 140, height: 60 } as DOMRect)
    report()
    await flushPromises()
    expect(padding()).toBe('140px')
    store.dismissToast(store.toasts[0]!.id)
    rect.mockReturnValue({ top: 768 - 24, height: 0 } as DOMRect)
    report()
    await flushPromises()
    expect(padding()).toBe('')
    rect.mockRestore()
  })

  // WebKitGTK leaves a native tooltip standing over the sign-in view that replaces its button.
  it("the header's sign-out button has no native tooltip", async () => {
    const { wrapper } = started(true)
    await flushPromises()
    expect(button(wrapper, 'Odhlásit').attributes('title')).toBeUndefined()
  })

  it('signing out from the header returns to the sign-in view and keeps the tab', async () => {
    const { wrapper, fake } = started(true)
    fake.answer('logout', () => null)
    await flushPromises()
    await wrapper.find('[data-tab="settings"]').trigger('click')
    await button(wrapper, 'Odhlásit').trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(LoginView).exists()).toBe(true)
    fake.emit('auth:changed', true)
    await flushPromises()
    expect(wrapper.findComponent(SettingsView).exists()).toBe(true)
  })
})

describe('the checks before signing in', () => {
  it('"Diagnostika připojení" runs them; "Zpět na přihlášení" and a sign-in leave them', async () => {
    const { wrapper, fake } = track(
      mountAgent(App, {}, (f) =>
        f
          .answer('authState', () => ({ authenticated: false, refused: false }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', () => 'v1')
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => [])
          .answer('runDiagnostics', () => rawReport(1, ['failed', 'skipped', 'failed'])),
      ),
    )
    await flushPromises()
    await button(wrapper, 'Diagnostika připojení').trigger('click')
    await flushPromises()
    expect(wrapper.findComponent(LoginView).exists()).toBe(false)
    expect(text(wrapper.find('.summary'))).toBe('Nalezené problémy: 2')
    expect(wrapper.find('header').exists()).toBe(false)
    await button(wrapper, 'Zpět na přihlášení').trigger('click')
    expect(wrapper.findComponent(LoginView).exists()).toBe(true)
    await button(wrapper, 'Diagnostika připojení').trigger('click')
    fake.emit('auth:changed', true)
    await flushPromises()
    expect(wrapper.findComponent(CompaniesView).exists()).toBe(true)
    fake.emit('auth:changed', false)
    await flushPromises()
    expect(wrapper.findComponent(LoginView).exists()).toBe(true)
    expect(fake.methods().filter((m) => m === 'runDiagnostics')).toHaveLength(1)
  })
})

describe('a refused session', () => {
  it('says so in one sentence in place of the list, and its button signs out to the sign-in form', async () => {
    const { wrapper, fake } = track(
      mountAgent(App, {}, (f) =>
        f
          .answer('authState', () => ({ authenticated: true, refused: true }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', () => 'v1')
          .answer('logout', () => null),
      ),
    )
    await flushPromises()
    const view = wrapper.findComponent(CompaniesView)
    expect(text(view.find('[role="alert"] p'))).toBe('Přihlášení vypršelo, přihlaste se prosím znovu.')
    expect(text(view)).not.toContain('Žádné firmy')
    expect(buttonLabels(view)).toEqual(['Přihlásit se znovu'])
    await button(wrapper, 'Přihlásit se znovu').trigger('click')
    await flushPromises()
    expect(fake.methods()).toContain('logout')
    expect(wrapper.findComponent(LoginView).exists()).toBe(true)
  })
})

describe('the view handed over between pages of the desktop window', () => {
  const started = () =>
    track(
      mountAgent(App, {}, (fake) =>
        fake
          .answer('authState', () => ({ authenticated: true, refused: false }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', () => 'v1.1.0')
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => [])
          .answer('runDiagnostics', () => rawReport(1, [])),
      ),
    )
  const field = (id: string) => (document.querySelector(`#${id}`) as HTMLInputElement | null)?.value

  it('the open dialog comes back, once the list has its company, with what was typed in it', async () => {
    startView({ tab: 'companies', editing: 1, connectDialog: { companyId: 1, port: '555', username: 'účetní', pass: 'tajné', ico: '123' } })
    const { wrapper } = started()
    await flushPromises()
    expect(wrapper.findComponent(ConnectDialog).exists()).toBe(true)
    expect([field('cd-port'), field('cd-username'), field('cd-pass'), field('cd-ico')]).toEqual(['555', 'účetní', 'tajné', '123'])
    expect(saveView()).toEqual({
      tab: 'companies',
      scroll: 0,
      editing: 1,
      connectDialog: { companyId: 1, port: '555', username: 'účetní', pass: 'tajné', ico: '123' },
    })
  })

  it.each([
    { name: 'another tab', state: { tab: 'settings' }, tab: SettingsView, dialog: false },
    { name: 'the diagnostics tab', state: { tab: 'diagnostics' }, tab: DiagnosticsView, dialog: false },
    { name: 'a tab that does not exist', state: { tab: 'nic' }, tab: CompaniesView, dialog: false },
    { name: 'a dialog of a company no longer listed', state: { editing: 7, connectDialog: { companyId: 7 } }, tab: CompaniesView, dialog: false },
    { name: 'nothing', state: null, tab: CompaniesView, dialog: false },
  ])('started from $name', async ({ state, tab, dialog }) => {
    startView(state)
    const { wrapper } = started()
    await flushPromises()
    expect(wrapper.findComponent(tab).exists()).toBe(true)
    expect(wrapper.findComponent(ConnectDialog).exists()).toBe(dialog)
  })
})

describe('LoginView', () => {
  async function typed(username: string, password: string, arrange?: (f: FakeTransport) => void) {
    const m = track(mountAgent(LoginView, {}, arrange))
    await m.wrapper.find('#login-username').setValue(username)
    await m.wrapper.find('#login-password').setValue(password)
    return m
  }

  it.each([
    ['', 'heslo', true],
    ['   ', 'heslo', true],
    ['jan', '', true],
    ['jan', ' ', false],
    [' jan ', 'heslo', false],
  ])('user %j with password %j: submit disabled %s', async (user, pass, disabled) => {
    const { wrapper, fake } = await typed(user, pass)
    expect(button(wrapper, 'Přihlásit se').attributes('disabled') !== undefined).toBe(disabled)
    await wrapper.find('form').trigger('submit')
    expect(fake.methods().includes('loginWithPassword')).toBe(!disabled)
  })

  it('Enter signs in with the name as typed; the button shows progress; fields stay after a refusal', async () => {
    const answer = deferred()
    const { wrapper, fake } = await typed(' jan.novak ', 'tajné', (f) => f.answer('loginWithPassword', () => answer.promise))
    await wrapper.find('#login-password').trigger('keydown.enter')
    await wrapper.find('form').trigger('submit')
    await flushPromises()
    expect(fake.calls).toEqual([{ method: 'loginWithPassword', args: [' jan.novak ', 'tajné'] }])
    expect(text(wrapper.find('button[type="submit"]'))).toBe('Přihlašuji…')
    expect(markedBusy(wrapper.find('button[type="submit"]'))).toBe(true)
    await wrapper.find('form').trigger('submit')
    expect(fake.calls).toHaveLength(1)
    answer.reject(new Error('Neplatné přihlašovací údaje.'))
    await flushPromises()
    expect(text(wrapper.find('button[type="submit"]'))).toBe('Přihlásit se')
    expect((wrapper.find('#login-username').element as HTMLInputElement).value).toBe(' jan.novak ')
    expect((wrapper.find('#login-password').element as HTMLInputElement).value).toBe('tajné')
  })

  it.each([
    ['Registrace', 'openRegister'],
    ['Zapomenuté heslo', 'openForgotPassword'],
  ])('%s calls %s', async (label, method) => {
    const { wrapper, fake } = track(mountAgent(LoginView, {}, (f) => f.answer(method, () => null)))
    await button(wrapper, label).trigger('click')
    expect(fake.methods()).toEqual([method])
  })
})

describe("the service's pages", () => {
  const front = { fileDialog: false, registerUrl: 'https://saldex.example/register', forgotPasswordUrl: 'https://saldex.example/login' }

  it('in a browser are links that the browser opens, so the agent runs no opener', async () => {
    const { wrapper, fake } = track(
      mountAgent(LoginView, {}, (f, s) => {
        f.kind = 'browser'
        s.front = front
      }),
    )
    const links = wrapper.findAll('.links a')
    expect(links.map((a) => [text(a), a.attributes('href'), a.attributes('target'), a.attributes('rel')])).toEqual([
      ['Registrace', front.registerUrl, '_blank', 'noopener noreferrer'],
      ['Zapomenuté heslo', front.forgotPasswordUrl, '_blank', 'noopener noreferrer'],
    ])
    expect(wrapper.findAll('.links button')).toHaveLength(0)
    expect(fake.methods()).toEqual([])
  })

  it.each([
    { name: 'in the window', kind: 'window' as const, known: true },
    { name: 'in a browser before the front is known', kind: 'browser' as const, known: false },
  ])('$name are buttons the agent opens', async ({ kind, known }) => {
    const { wrapper } = track(
      mountAgent(LoginView, {}, (f, s) => {
        f.kind = kind
        if (known) s.front = front
      }),
    )
    expect(wrapper.findAll('.links a')).toHaveLength(0)
    expect(buttonLabels(wrapper)).toEqual(expect.arrayContaining(['Registrace', 'Zapomenuté heslo']))
  })
})

function company(id: number, tunnel?: Partial<NonNullable<CompanyVM['tunnel']>>, over: Partial<CompanyVM> = {}): CompanyVM {
  const c = companyVM(rawCompany(id, tunnel ? (tunnel.id ?? id * 10) : undefined))
  if (c.tunnel && tunnel) Object.assign(c.tunnel, tunnel)
  return { ...c, ...over }
}

describe('CompanyCard', () => {
  function card(c: CompanyVM, arrange: (s: AgentStores) => void = () => {}) {
    return track(
      mountAgent(CompanyCard, { props: { company: c } }, (fake, store) => {
        fake.answer('activateTunnel', () => ({ success: true })).answer('deactivateTunnel', () => null)
        arrange(store)
      }),
    )
  }

  it('shows the last failure with its time until the user acts', async () => {
    const { wrapper } = card(company(1, { id: 11 }), (s) => {
      s.failures[11] = { message: 'mServer byl ukončen — tunel byl deaktivován.', at: new Date(2026, 11, 17, 9, 5) }
    })
    expect(text(wrapper.find('.failure'))).toBe('Selhalo v 09:05: mServer byl ukončen — tunel byl deaktivován.')
    await button(wrapper, 'Aktivovat propojení').trigger('click')
    await flushPromises()
    expect(wrapper.find('.failure').exists()).toBe(false)
  })

  it.each([
    {
      name: 'a refused login, with its time',
      tunnel: { lastError: 'frp server odmítl přihlášení: token in login doesn\'t match', lastErrorAt: new Date(2026, 11, 17, 9, 5, 7).toISOString() },
      want: "V 09:05:07: frp server odmítl přihlášení: token in login doesn't match",
    },
    {
      name: 'a session being renewed',
      tunnel: { lastError: 'Obnovuji spojení… (přerušeno: spojení ukončila protistrana)', lastErrorAt: new Date(2026, 11, 17, 23, 59, 0).toISOString() },
      want: 'V 23:59:00: Obnovuji spojení… (přerušeno: spojení ukončila protistrana)',
    },
    { name: 'a time it cannot read', tunnel: { lastError: 'spojení odmítnuto', lastErrorAt: '' }, want: 'spojení odmítnuto' },
    { name: 'no failure', tunnel: { lastError: '', lastErrorAt: '' }, want: null },
  ])('the last failed attempt beside the state: $name', ({ tunnel, want }) => {
    const { wrapper } = card(company(1, { id: 11, localStatus: 'running', ...tunnel }))
    const line = wrapper.find('.attempt')
    expect(line.exists() ? text(line) : null).toBe(want)
    // Started, and not served by the frp server: still connecting.
    expect(wrapper.findAll('.line1 .pill').map((p) => p.text())).toEqual(['Připojování…'])
  })

  it.each([
    ['Flexibee', 'Abra Flexi'],
    ['Pohoda', 'Pohoda'],
    ['PohodaTunnel', 'Pohoda (tunel)'],
    ['MoneyS3', 'Money S3'],
    ['Money', 'Money S3'],
    ['Helios', 'Helios'],
    ['', 'Bez napojeného účetnictví'],
  ])('without a tunnel, accounting type %j reads %j and there are no buttons', (type, label) => {
    const { wrapper } = card(company(1, undefined, { accountingType: type }))
    expect(wrapper.find('.actions').text()).toBe(label)
    expect(wrapper.findAll('button')).toHaveLength(0)
    expect(wrapper.find('.status').exists()).toBe(false)
  })

  it.each([
    { name: 'stopped', tunnel: { localStatus: 'stopped' }, busy: false, pills: ['Neaktivní'], action: 'Aktivovat propojení', disabled: false },
    { name: 'starting', tunnel: { localStatus: 'starting' }, busy: false, pills: ['Spouštění…'], action: 'Aktivovat propojení', disabled: false },
    { name: 'activation in flight', tunnel: { localStatus: 'stopped' }, busy: true, pills: ['Spouštění…'], action: 'Aktivovat propojení', disabled: true },
    { name: 'running, registered', tunnel: { localStatus: 'running', registered: true }, busy: false, pills: ['Aktivní'], action: 'Deaktivovat', disabled: false },
    { name: 'running, not yet registered', tunnel: { localStatus: 'running' }, busy: false, pills: ['Připojování…'], action: 'Deaktivovat', disabled: false },
    { name: 'running and online', tunnel: { localStatus: 'running', registered: true, online: true }, busy: false, pills: ['Aktivní', 'Online'], action: 'Deaktivovat', disabled: false },
    { name: 'online but not running', tunnel: { localStatus: 'stopped', online: true }, busy: false, pills: ['Neaktivní'], action: 'Aktivovat propojení', disabled: false },
    { name: 'registered but stopped', tunnel: { localStatus: 'stopped', registered: true }, busy: false, pills: ['Neaktivní'], action: 'Aktivovat propojení', disabled: false },
    { name: 'starting, registered from before', tunnel: { localStatus: 'starting', registered: true }, busy: false, pills: ['Spouštění…'], action: 'Aktivovat propojení', disabled: false },
    { name: 'deactivation in flight', tunnel: { localStatus: 'running', registered: true }, busy: true, pills: ['Aktivní'], action: 'Deaktivovat', disabled: true },
    { name: 'deactivation in flight, not registered', tunnel: { localStatus: 'running' }, busy: true, pills: ['Připojování…'], action: 'Deaktivovat', disabled: true },
  ])('tunnel $name', ({ tunnel, busy, pills, action, disabled }) => {
    const { wrapper } = card(company(1, { id: 11, ...tunnel }), (s) => busy && s.setBusy(11, true))
    expect(wrapper.findAll('.line1 .pill').map((p) => p.text())).toEqual(pills)
    const buttons = wrapper.findAll('.actions button')
    expect(buttons.map((b) => text(b))).toEqual(['', action])
    expect(buttons.map((b) => markedBusy(b))).toEqual([disabled, disabled])
    if (pills.includes('Online')) expect(wrapper.find('.line1 .pill-ok + .pill-ok').attributes('title')).toBe('Server potvrdil spojení tunelu')
    const tone: Record<string, string> = { Aktivní: 'pill-ok', 'Připojování…': 'pill-accent', 'Spouštění…': 'pill-accent' }
    const status = wrapper.find('.line1 .status').classes()
    expect(status.filter((c) => c.startsWith('pill-'))).toEqual(tone[pills[0]!] ? [tone[pills[0]!]] : [])
  })

  it('a long name, cut short on the card, shows whole in its tooltip', () => {
    const name = 'Stavební společnost Novák, Dvořák a synové, spol. s r.o., odštěpný závod Brno'
    const { wrapper } = card(company(1, { id: 11 }, { name }))
    expect([text(wrapper.find('.name')), wrapper.find('.name').attributes('title')]).toEqual([name, name])
  })

  it.each([
    { name: 'IČO and address', over: { ico: '12345678', address: 'Dlouhá 1' }, want: 'IČO 12345678 · Dlouhá 1' },
    { name: 'only IČO', over: { ico: '12345678', address: '' }, want: 'IČO 12345678' },
    { name: 'only address', over: { ico: '', address: 'Dlouhá 1' }, want: 'Dlouhá 1' },
  ])('second line with $name', ({ over, want }) => {
    const { wrapper } = card(company(1, undefined, over))
    expect(text(wrapper.find('.line2'))).toBe(want)
  })

  const detect = (instances: unknown[]) => pohodaDetectVM({ found: true, exePath: 'P', instances })
  it.each([
    { name: 'tunnel IČO matches a running instance', tunnelIco: '111', companyIco: '999', want: 'mServer: A (běží)' },
    { name: 'empty tunnel IČO falls back to the company IČO', tunnelIco: '', companyIco: '222', want: 'mServer: B (neběží)' },
    { name: 'neither IČO', tunnelIco: '', companyIco: '', want: 'mServer nenalezen' },
    { name: 'no instance with the IČO', tunnelIco: '333', companyIco: '', want: 'mServer nenalezen' },
    { name: 'IČO with spaces does not match', tunnelIco: ' 111', companyIco: '', want: 'mServer nenalezen' },
  ])('mServer line: $name', ({ tunnelIco, companyIco, want }) => {
    const instances = [
      { name: 'X', running: true, ico: '' },
      { name: 'A', running: true, ico: '111' },
      { name: 'B', running: false, ico: '222' },
      { name: 'A2', running: false, ico: '111' },
    ]
    const { wrapper } = card(company(1, { ico: tunnelIco }, { ico: companyIco }), (s) => (s.pohoda = detect(instances)))
    expect(text(wrapper.find('.line3'))).toBe(want)
  })

  it.each([
    ['POHODA not detected yet', null],
    ['POHODA not found', pohodaDetectVM({ found: false })],
  ])('no mServer line with %s', (_, pohoda) => {
    const { wrapper } = card(company(1, { ico: '111' }), (s) => (s.pohoda = pohoda))
    expect(wrapper.find('.line3').exists()).toBe(false)
  })

  it('the mServer line follows an activation that started the mServer', async () => {
    const instance = { name: 'A', ico: '111', port: 5336 }
    const { fake, wrapper } = card(company(1, { id: 11, ico: '111' }), (s) => (s.pohoda = detect([{ ...instance, running: false }])))
    fake.answer('detectPohoda', () => ({ found: true, exePath: 'P', instances: [{ ...instance, running: true }] }))
    expect(text(wrapper.find('.line3'))).toBe('mServer: A (neběží)')
    await button(wrapper, 'Aktivovat propojení').trigger('click')
    await flushPromises()
    expect(text(wrapper.find('.line3'))).toBe('mServer: A (běží)')
  })

  it.each([
    { name: 'an activation', localStatus: 'stopped' },
    { name: 'a deactivation', localStatus: 'running' },
  ])('while $name is in flight its buttons keep the focus and ignore clicks', async ({ localStatus }) => {
    const { wrapper, fake } = card(company(1, { id: 11, localStatus }), (s) => s.setBusy(11, true))
    const [edit, action] = wrapper.findAll('.actions button')
    ;(action!.element as HTMLElement).focus()
    await edit!.trigger('click')
    await action!.trigger('click')
    expect([fake.calls, wrapper.emitted('edit')]).toEqual([[], undefined])
    expect(document.activeElement).toBe(action!.element)
  })

  it('the button that switched a tunnel on is the one that switches it off', async () => {
    const { wrapper, fake } = card(company(1, { id: 11 }))
    const before = wrapper.find('.actions .btn-primary').element
    await button(wrapper, 'Aktivovat propojení').trigger('click')
    fake.emit('tunnel:state', { tunnelId: 11, status: 'running' })
    await wrapper.setProps({ company: company(1, { id: 11, localStatus: 'running' }) })
    await flushPromises()
    expect(text(wrapper.find('.actions .btn-danger'))).toBe('Deaktivovat')
    expect(wrapper.find('.actions .btn-danger').element).toBe(before)
  })

  it('the buttons activate, deactivate and ask to edit', async () => {
    const stopped = card(company(1, { id: 11 }))
    await stopped.wrapper.find('button[title="Upravit propojení"]').trigger('click')
    await button(stopped.wrapper, 'Aktivovat propojení').trigger('click')
    expect(stopped.fake.calls).toEqual([{ method: 'activateTunnel', args: [11] }])
    expect(stopped.wrapper.emitted('edit')).toHaveLength(1)
    const running = card(company(2, { id: 12, localStatus: 'running' }))
    await button(running.wrapper, 'Deaktivovat').trigger('click')
    expect(running.fake.calls).toEqual([{ method: 'deactivateTunnel', args: [12] }])
  })
})

describe('CompaniesView', () => {
  function list(total: number, count: number, arrange: (f: FakeTransport, s: AgentStores) => void = () => {}) {
    return track(
      mountAgent(CompaniesView, {}, (fake, store) => {
        store.companies = Array.from({ length: count }, (_, i) => company(i + 1, { id: 100 + i }))
        store.companiesTotal = total
        store.companiesPage = 1
        arrange(fake, store)
      }),
    )
  }

  it.each([
    { name: 'empty, loading', loading: true, want: 'spinner' },
    { name: 'empty', loading: false, want: 'Žádné firmy k zobrazení.' },
  ])('$name', ({ loading, want }) => {
    const { wrapper } = list(0, 0, (_, s) => (s.loadingCompanies = loading))
    if (want === 'spinner') expect(wrapper.find('.spinner').exists()).toBe(true)
    else expect(text(wrapper)).toContain(want)
    expect(wrapper.findAllComponents(CompanyCard)).toHaveLength(0)
  })

  it('the search field filters the cards by name or IČO and says when nothing matches', async () => {
    const { wrapper } = list(12, 12)
    expect(text(wrapper.find('.summary'))).toBe('0 z 12 propojení aktivní')
    await wrapper.find('input[type="search"]').setValue('firma 1')
    expect(wrapper.findAllComponents(CompanyCard).map((c) => c.props('company').name)).toEqual([
      'Firma 1',
      'Firma 10',
      'Firma 11',
      'Firma 12',
    ])
    await wrapper.find('input[type="search"]').setValue('10000007')
    expect(wrapper.findAllComponents(CompanyCard).map((c) => c.props('company').name)).toEqual(['Firma 7'])
    await wrapper.find('input[type="search"]').setValue('Nikdo')
    expect(wrapper.findAllComponents(CompanyCard)).toHaveLength(0)
    expect(text(wrapper.find('.no-match'))).toBe('Hledání „Nikdo“ neodpovídá žádná firma.')
  })

  it('with all 25 of 25 loaded the list ends with the count and no loading row', () => {
    const { wrapper } = list(25, 25)
    expect(wrapper.findAllComponents(CompanyCard)).toHaveLength(25)
    expect(text(wrapper.find('.shown'))).toBe('Zobrazeno 25 z 25')
    expect(wrapper.find('.loading-row').exists()).toBe(false)
    expect(FakeIntersectionObserver.live()).toHaveLength(0)
  })

  it('the loading row coming into view loads the next page, and is watched anew while more remain', async () => {
    const { wrapper, fake, store } = list(5, 2, (f) =>
      f.answer('listCompaniesPage', (p: number) => rawPage(p, 5, [rawCompany(p * 2 + 1), rawCompany(p * 2 + 2)].slice(0, p === 3 ? 1 : 2))),
    )
    await flushPromises()
    const [first] = FakeIntersectionObserver.live()
    expect(first?.observed).toEqual([wrapper.find('.loading-row').element])
    expect(first?.options.rootMargin).toBe('200px')
    first?.intersect(false)
    expect(fake.calls).toEqual([])
    first?.intersect(true)
    await flushPromises()
    await new Promise((r) => requestAnimationFrame(r))
    expect(fake.calls).toEqual([{ method: 'listCompaniesPage', args: [2] }])
    expect(store.companies).toHaveLength(4)
    const [second] = FakeIntersectionObserver.live()
    expect(second).not.toBe(first)
    second?.intersect(true)
    await flushPromises()
    expect(store.companies).toHaveLength(5)
    expect(text(wrapper.find('.shown'))).toBe('Zobrazeno 5 z 5')
    expect(FakeIntersectionObserver.live()).toHaveLength(0)
  })

  it.each([
    { name: '"Obnovit"', start: (w: VueWrapper) => button(w, 'Obnovit').trigger('click'), next: 2 },
    // A further page of companies already held.
    { name: 'a further page', start: (_: VueWrapper, s: AgentStores) => s.loadMoreCompanies(), next: 3 },
  ])('the loading row coming into view while $name loads is watched anew when it ends', async ({ start, next }) => {
    const held = deferred()
    const { wrapper, fake, store } = list(60, 30, (f) => f.answer('listCompaniesPage', () => held.promise))
    await flushPromises()
    const [first] = FakeIntersectionObserver.live()
    void start(wrapper, store)
    await flushPromises()
    first?.intersect(true)
    await flushPromises()
    expect(fake.calls).toHaveLength(1)
    // The list keeps its length, which alone would leave the row unwatched.
    fake.answer('listCompaniesPage', (p: number) => rawPage(p, 60, Array.from({ length: 30 }, (_, i) => rawCompany((p - 1) * 30 + i + 1))))
    held.resolve(rawPage(fake.calls[0]!.args[0] as number, 60, Array.from({ length: 30 }, (_, i) => rawCompany(i + 1))))
    await flushPromises()
    await new Promise((r) => requestAnimationFrame(r))
    const [again] = FakeIntersectionObserver.live()
    expect(again).not.toBe(first)
    expect(again?.observed).toEqual([wrapper.find('.loading-row').element])
    again?.intersect(true)
    await flushPromises()
    expect(fake.calls.at(-1)).toEqual({ method: 'listCompaniesPage', args: [next] })
    expect(store.companies).toHaveLength(60)
  })

  it('leaving the view stops watching the loading row', async () => {
    const { wrapper } = list(5, 2)
    await flushPromises()
    expect(FakeIntersectionObserver.live()).toHaveLength(1)
    wrapper.unmount()
    mounted = []
    expect(FakeIntersectionObserver.live()).toHaveLength(0)
  })

  it('"Obnovit" reloads page 1 and is disabled while loading', async () => {
    const page = deferred()
    const { wrapper, fake } = list(1, 1, (f) => f.answer('listCompaniesPage', () => page.promise))
    await button(wrapper, 'Obnovit').trigger('click')
    expect(fake.calls).toEqual([{ method: 'listCompaniesPage', args: [1] }])
    expect(button(wrapper, 'Obnovit').attributes('disabled')).toBeDefined()
    page.resolve(rawPage(1, 1, [rawCompany(1)]))
    await flushPromises()
    expect(button(wrapper, 'Obnovit').attributes('disabled')).toBeUndefined()
  })

  it('the edit button opens the dialog for that company; closing forgets it', async () => {
    const { wrapper } = list(2, 2)
    await wrapper.findAll('button[title="Upravit propojení"]')[1]!.trigger('click')
    expect(wrapper.findComponent(ConnectDialog).props('company').id).toBe(2)
    await wrapper.find('.dialog button[aria-label="Zavřít"]').trigger('click')
    expect(wrapper.findComponent(ConnectDialog).exists()).toBe(false)
  })
})

describe('ConnectDialog', () => {
  function dialog(c: CompanyVM, arrange: (f: FakeTransport, s: AgentStores) => void = () => {}) {
    return track(mountAgent(ConnectDialog, { props: { company: c } }, arrange))
  }
  const value = (w: VueWrapper, id: string) => (w.find(id).element as HTMLInputElement).value

  it.each([
    { name: 'a stored port and IČO', tunnel: { mserverLocalPort: 5336, ico: '111', username: 'u' }, port: '5336', ico: '111' },
    { name: 'port 0 and no tunnel IČO', tunnel: { mserverLocalPort: 0, ico: '', username: 'u' }, port: '444', ico: '10000001' },
    { name: 'port 0 and POHODA listing its mServer', tunnel: { mserverLocalPort: 0, ico: '', username: 'u' }, port: '4446', ico: '10000001', listed: true },
  ])('opens with $name', ({ tunnel, port, ico, listed }) => {
    const { wrapper } = dialog(company(1, tunnel), (_, s) => {
      if (listed) s.pohoda = pohodaDetectVM({ ...rawDetectFound, instances: [{ ...rawDetectFound.instances[0], ico: '10000001', port: 4446 }] })
    })
    expect([value(wrapper, '#cd-port'), value(wrapper, '#cd-username'), value(wrapper, '#cd-pass'), value(wrapper, '#cd-ico')]).toEqual([
      port,
      'u',
      '',
      ico,
    ])
    expect(wrapper.find('#cd-pass').attributes('autocomplete')).toBe('new-password')
  })

  it.each([
    { port: '', want: 0 },
    { port: '6000', want: 6000 },
  ])('port field $port is sent as $want, names and IČO trimmed, password as typed', async ({ port, want }) => {
    const { wrapper, fake } = dialog(company(1, { id: 11 }), (f) => f.answer('testConnection', () => ({ ok: true, message: 'OK' })))
    await wrapper.find('#cd-port').setValue(port)
    await wrapper.find('#cd-username').setValue('  admin ')
    await wrapper.find('#cd-pass').setValue(' p ')
    await wrapper.find('#cd-ico').setValue(' 12345678 ')
    await button(wrapper, 'Otestovat').trigger('click')
    expect(fake.calls[0]?.args).toEqual([{ tunnelId: 11, username: 'admin', pass: ' p ', ico: '12345678', mserverLocalPort: want }])
  })

  it.each([
    { name: 'passed', answer: () => ({ outcome: 'ok', ok: true, message: 'Spojení funguje.' }), cls: 'ok', want: 'Spojení funguje.', detail: null },
    {
      name: 'failed with detail',
      answer: () => ({ outcome: 'bad_credentials', ok: false, message: 'Špatné heslo.', detail: 'HTTP 401' }),
      cls: 'bad',
      want: 'Špatné heslo.',
      detail: 'HTTP 401',
    },
    { name: 'a failed call', answer: () => Promise.reject(new Error('Agent neodpověděl.')), cls: 'bad', want: 'Agent neodpověděl.', detail: null },
  ])('the test result box: $name', async ({ answer, cls, want, detail }) => {
    const gate = deferred()
    const { wrapper } = dialog(company(1, { id: 11 }), (f) =>
      f.answer('testConnection', async () => {
        await gate.promise
        return answer()
      }),
    )
    await button(wrapper, 'Otestovat').trigger('click')
    expect(buttonLabels(wrapper).filter((l) => l === 'Otestovat' || l === 'Uložit')).toHaveLength(2)
    expect(markedBusy(button(wrapper, 'Uložit'))).toBe(true)
    expect(button(wrapper, 'Otestovat').find('.spinner').exists()).toBe(true)
    gate.resolve(null)
    await flushPromises()
    expect(wrapper.find('.result').classes()).toContain(cls)
    expect(text(wrapper.find('.result strong'))).toBe(want)
    expect(wrapper.find('.result .detail').exists() ? text(wrapper.find('.result .detail')) : null).toBe(detail)
    expect(markedBusy(button(wrapper, 'Uložit'))).toBe(false)
  })

  it('while a test or a save runs, both buttons ignore clicks; Escape still closes the dialog', async () => {
    const gate = deferred()
    const { wrapper, fake } = dialog(company(1, { id: 11 }), (f) =>
      f.answer('testConnection', () => gate.promise).answer('saveTunnelSettings', () => gate.promise),
    )
    const save = button(wrapper, 'Uložit')
    ;(save.element as HTMLElement).focus()
    await save.trigger('click')
    await button(wrapper, 'Uložit').trigger('click')
    await button(wrapper, 'Otestovat').trigger('click')
    expect(fake.methods()).toEqual(['saveTunnelSettings'])
    expect(document.activeElement).toBe(save.element)
    save.element.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  const closers: { how: string; close: (w: VueWrapper) => unknown }[] = [
    { how: 'the overlay', close: (w) => w.find('.backdrop').trigger('click') },
    { how: '✕', close: (w) => w.find('button[aria-label="Zavřít"]').trigger('click') },
    { how: 'Escape', close: (w) => w.find('#cd-port').trigger('keydown', { key: 'Escape' }) },
  ]
  it.each(closers)('closing by $how without a change closes at once', async ({ close }) => {
    const { wrapper } = dialog(company(1, { id: 11 }))
    await close(wrapper)
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(wrapper.findAll('.dialog')).toHaveLength(1)
  })

  it.each(closers)('closing by $how with a change asks first; keeping the changes stays, discarding closes', async ({ close }) => {
    const { wrapper } = dialog(company(1, { id: 11 }))
    await wrapper.find('#cd-pass').setValue('nove-heslo')
    await close(wrapper)
    expect(wrapper.emitted('close')).toBeUndefined()
    const question = () => wrapper.findAll('.dialog').at(1)
    expect(text(question()!.find('h2'))).toBe('Zahodit neuložené změny?')
    expect(document.activeElement?.textContent?.trim()).toBe('Pokračovat v úpravách')
    await button(wrapper, 'Pokračovat v úpravách').trigger('click')
    expect([wrapper.findAll('.dialog').length, wrapper.emitted('close'), value(wrapper, '#cd-pass')]).toEqual([1, undefined, 'nove-heslo'])
    await close(wrapper)
    await button(wrapper, 'Zahodit změny').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it('a field changed and changed back closes without asking', async () => {
    const { wrapper } = dialog(company(1, { id: 11, username: 'admin' }))
    await wrapper.find('#cd-username').setValue('jiny')
    await wrapper.find('#cd-username').setValue('admin')
    await wrapper.find('button[aria-label="Zavřít"]').trigger('click')
    expect(wrapper.emitted('close')).toHaveLength(1)
  })

  it.each([
    { name: 'accepted closes the dialog', answer: () => null, closes: true },
    { name: 'refused keeps it open with its fields', answer: () => Promise.reject(new Error('Neplatný port.')), closes: false },
  ])('saving $name', async ({ answer, closes }) => {
    const { wrapper } = dialog(company(1, { id: 11 }), (f) =>
      f.answer('saveTunnelSettings', answer).answer('listCompaniesPage', () => rawPage(1, 0, [])),
    )
    await wrapper.find('#cd-username').setValue('novy')
    await button(wrapper, 'Uložit').trigger('click')
    await flushPromises()
    expect(wrapper.emitted('close') !== undefined).toBe(closes)
    expect(value(wrapper, '#cd-username')).toBe('novy')
  })
})

describe('ConnectDialog field checks', () => {
  function dialog(arrange: (f: FakeTransport) => void = () => {}) {
    return track(mountAgent(ConnectDialog, { props: { company: company(1, { id: 11 }) } }, arrange))
  }
  const shownErrors = (w: VueWrapper) => w.findAll('.field-error').map((e) => [e.attributes('id'), text(e)])
  const portError = ['cd-port-error', 'Port musí být celé číslo od 1 do 65535.']
  const icoError = ['cd-ico-error', 'IČO musí být prázdné, nebo mít přesně 8 číslic.']

  it.each([
    { port: '444', ico: '12345678', errors: [] },
    { port: '65535', ico: '', errors: [] },
    { port: '1', ico: ' 12345678 ', errors: [] },
    { port: '0', ico: '12345678', errors: [portError] },
    { port: '65536', ico: '12345678', errors: [portError] },
    { port: '4.5', ico: '12345678', errors: [portError] },
    { port: '-1', ico: '12345678', errors: [portError] },
    { port: '', ico: '12345678', errors: [portError] },
    { port: '444', ico: 'abc', errors: [icoError] },
    { port: '444', ico: '1234567', errors: [icoError] },
    { port: '444', ico: '123456789', errors: [icoError] },
    { port: '99999', ico: '12 345 678', errors: [portError, icoError] },
  ])('saving port $port and IČO "$ico"', async ({ port, ico, errors }) => {
    const { wrapper, fake } = dialog((f) => f.answer('saveTunnelSettings', () => null).answer('listCompaniesPage', () => rawPage(1, 0, [])))
    await wrapper.find('#cd-port').setValue(port)
    await wrapper.find('#cd-ico').setValue(ico)
    await button(wrapper, 'Uložit').trigger('click')
    await flushPromises()
    expect(shownErrors(wrapper)).toEqual(errors)
    expect(fake.methods().includes('saveTunnelSettings')).toBe(errors.length === 0)
    if (errors.length === 0) return
    const first = errors[0]![0]!.replace('-error', '')
    expect(document.activeElement?.id).toBe(first)
    expect(wrapper.find(`#${first}`).attributes()).toMatchObject({ 'aria-invalid': 'true', 'aria-describedby': `${first}-error` })
  })

  it('a test takes an empty port (the mServer found) but not a wrong IČO; typing clears the message', async () => {
    const { wrapper, fake } = dialog((f) => f.answer('testConnection', () => ({ ok: true, message: 'OK' })))
    await wrapper.find('#cd-port').setValue('')
    await wrapper.find('#cd-ico').setValue('12')
    await button(wrapper, 'Otestovat').trigger('click')
    expect(shownErrors(wrapper)).toEqual([icoError])
    expect(fake.methods()).toEqual([])
    await wrapper.find('#cd-ico').setValue('12345678')
    expect(shownErrors(wrapper)).toEqual([])
    await button(wrapper, 'Otestovat').trigger('click')
    expect(fake.methods()).toEqual(['testConnection'])
  })

  it.each([
    { text: 'Port mServeru: Tento port už používá jiný tunel.', errors: [['cd-port-error', 'Tento port už používá jiný tunel.']], toasts: [] },
    { text: 'IČO: IČO nepatří této firmě.', errors: [['cd-ico-error', 'IČO nepatří této firmě.']], toasts: [] },
    { text: 'Uživatelské jméno: Příliš dlouhé.', errors: [['cd-username-error', 'Příliš dlouhé.']], toasts: [] },
    { text: 'API chyba (HTTP 500)', errors: [], toasts: ['API chyba (HTTP 500)'] },
  ])('the refusal "$text" is shown at its field, not as a toast', async ({ text: refusal, errors, toasts }) => {
    const { wrapper, store } = dialog((f) => f.answer('saveTunnelSettings', () => Promise.reject(new Error(refusal))))
    await button(wrapper, 'Uložit').trigger('click')
    await flushPromises()
    expect(shownErrors(wrapper)).toEqual(errors)
    expect(store.toasts.map((t) => t.message)).toEqual(toasts)
    expect(wrapper.emitted('close')).toBeUndefined()
  })
})

describe('PohodaView', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] }))
  afterEach(() => vi.useRealTimers())

  function view(pohoda: unknown, proposals: unknown[] = [], arrange: (f: FakeTransport, s: AgentStores) => void = () => {}) {
    return track(
      mountAgent(PohodaView, {}, (fake, store) => {
        fake.answer('detectPohoda', () => pohoda).answer('reconcileCompanies', () => proposals)
        arrange(fake, store)
      }),
    )
  }

  const noDialog = (_: FakeTransport, s: AgentStores) => (s.front = { fileDialog: false, registerUrl: '', forgotPasswordUrl: '' })
  const otherExe = 'D:\\POHODA\\Pohoda.exe'

  it.each([
    { name: 'a path that is taken', answer: { ...rawDetectFound, exePath: otherExe }, closes: true, toasts: [['success', 'Cesta k Pohoda.exe byla uložena.']] },
    { name: 'a path that is refused', answer: { found: false, exePath: '', instances: null, error: 'Soubor není Pohoda.exe.' }, closes: false, toasts: [['error', 'Soubor není Pohoda.exe.']] },
  ])('without a file dialog "Změnit…" takes $name typed, keeping the found POHODA meanwhile', async ({ answer, closes, toasts }) => {
    const { wrapper, fake, store } = view(rawDetectFound, [], noDialog)
    fake.answer('setPohodaExePath', () => answer)
    await flushPromises()
    await button(wrapper, 'Změnit…').trigger('click')
    await flushPromises()
    const field = wrapper.find('#pohoda-path')
    expect((field.element as HTMLInputElement).value).toBe(rawDetectFound.exePath)
    expect(document.activeElement).toBe(field.element)
    expect(wrapper.find('table.instances').exists()).toBe(true)
    await field.setValue(` ${otherExe} `)
    const before = store.toasts.length
    await wrapper.find('form.path-form').trigger('submit')
    await flushPromises()
    expect(fake.calls.filter((c) => c.method === 'setPohodaExePath').map((c) => c.args)).toEqual([[otherExe]])
    expect(fake.methods()).not.toContain('pickPohodaExe')
    expect(wrapper.find('#pohoda-path').exists()).toBe(!closes)
    expect(wrapper.find('table.instances').exists()).toBe(true)
    expect(store.toasts.slice(before).map((t) => [t.kind, t.message])).toEqual(toasts)
  })

  it('without a file dialog and no POHODA found, the path is asked for in place of the file button', async () => {
    const { wrapper, fake } = view({ found: false, exePath: '', instances: null }, [], noDialog)
    fake.answer('setPohodaExePath', () => rawDetectFound)
    await flushPromises()
    expect(buttonLabels(wrapper)).not.toContain('Vybrat Pohoda.exe ručně…')
    await wrapper.find('#pohoda-path').setValue(rawDetectFound.exePath)
    await wrapper.find('form.path-form').trigger('submit')
    await flushPromises()
    expect(fake.methods()).toContain('setPohodaExePath')
    expect(wrapper.find('table.instances').exists()).toBe(true)
  })

  it('with a file dialog "Změnit…" opens it', async () => {
    const { wrapper, fake } = view(rawDetectFound, [], (_, s) => (s.front = { fileDialog: true, registerUrl: '', forgotPasswordUrl: '' }))
    fake.answer('pickPohodaExe', () => rawDetectFound)
    await flushPromises()
    await button(wrapper, 'Změnit…').trigger('click')
    await flushPromises()
    expect(fake.methods()).toContain('pickPohodaExe')
    expect(wrapper.find('#pohoda-path').exists()).toBe(false)
  })

  it('detects at once (loudly when nothing is known), then quietly every 60 seconds until left', async () => {
    const { wrapper, fake, store } = view(rawDetectFound, [rawProposal(1, 'port_mismatch', true)])
    expect(store.pohodaLoading).toBe(true)
    expect(wrapper.find('.spinner').exists()).toBe(true)
    await flushPromises()
    expect(fake.methods()).toEqual(['detectPohoda', 'reconcileCompanies'])
    await vi.advanceTimersByTimeAsync(59_999)
    expect(fake.calls).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(store.pohodaLoading).toBe(false)
    await flushPromises()
    expect(fake.calls).toHaveLength(4)
    wrapper.unmount()
    mounted = []
    await vi.advanceTimersByTimeAsync(120_000)
    expect(fake.calls).toHaveLength(4)
  })

  it('detects quietly on showing when a detection is known', async () => {
    const { store } = view(rawDetectFound, [], (_, s) => (s.pohoda = pohodaDetectVM(rawDetectFound)))
    expect(store.pohodaLoading).toBe(false)
    await flushPromises()
    expect(store.toasts).toEqual([])
  })

  it('lists the instances; port 0 reads "—"; a stopped one can be started', async () => {
    const found = {
      found: true,
      exePath: 'C:\\Pohoda.exe',
      instances: [
        { name: 'A_2026', running: true, ico: '111', port: 5336 },
        { name: 'B_2026', running: false, ico: '222', port: 0 },
      ],
    }
    const { wrapper, fake } = view(found, [], (f) => f.answer('startMserver', () => null))
    await flushPromises()
    const rows = wrapper.findAll('tbody tr').map((r) => r.findAll('td').map((td) => text(td)))
    expect(rows).toEqual([
      ['A_2026', '111', '5336', 'běží', ''],
      ['B_2026', '222', '—', 'neběží', 'Spustit'],
    ])
    await button(wrapper, 'Spustit').trigger('click')
    expect(fake.calls).toContainEqual({ method: 'startMserver', args: ['B_2026'] })
  })

  it.each([
    { name: 'found without instances', pohoda: { found: true, exePath: 'P', instances: null }, want: 'V Pohodě nejsou nakonfigurované žádné mServery.' },
    { name: 'found with an error', pohoda: { found: true, exePath: 'P', error: 'Seznam nelze načíst.' }, want: 'Seznam nelze načíst.' },
    {
      name: 'not found',
      pohoda: { found: false, exePath: '', error: 'Hledáno v Program Files.' },
      want: 'Pohoda.exe se nepodařilo najít|Soubor Pohoda.exe nebyl automaticky nalezen. Vyberte ho prosím ručně.|Hledáno v Program Files.',
    },
  ])('$name', async ({ pohoda, want }) => {
    const { wrapper } = view(pohoda)
    await flushPromises()
    for (const part of want.split('|')) expect(text(wrapper)).toContain(part)
  })

  it('two warnings and no fix show only the "Upozornění" section, without buttons', async () => {
    const { wrapper } = view(rawDetectFound, [rawProposal(1, 'mserver_stopped', false), rawProposal(2, 'no_mserver', false)])
    await flushPromises()
    expect(text(wrapper)).toContain('Upozornění')
    expect(text(wrapper)).not.toContain('Navrhované opravy')
    expect(wrapper.findAll('.proposal.warn')).toHaveLength(2)
    expect(wrapper.findAll('.proposal button')).toHaveLength(0)
  })

  it('a fix is applied with its button, which spins while it is applied', async () => {
    const gate = deferred()
    const { wrapper, fake } = view(rawDetectFound, [rawProposal(7, 'port_mismatch', true)], (f) =>
      f.answer('applyReconcileProposal', () => gate.promise).answer('listCompaniesPage', () => rawPage(1, 0, [])),
    )
    await flushPromises()
    expect(text(wrapper.find('.proposal.fix'))).toContain('Firma 7 — Port mServeru neodpovídá')
    await button(wrapper, 'Schválit opravu').trigger('click')
    expect(fake.calls.at(-1)).toEqual({ method: 'applyReconcileProposal', args: [reconcileProposal(rawProposal(7, 'port_mismatch', true))] })
    expect(markedBusy(button(wrapper, 'Schválit opravu'))).toBe(true)
    await button(wrapper, 'Schválit opravu').trigger('click')
    expect(fake.methods().filter((m) => m === 'applyReconcileProposal')).toHaveLength(1)
    expect(button(wrapper, 'Schválit opravu').find('.spinner').exists()).toBe(true)
    gate.resolve(null)
    await flushPromises()
  })
})

describe('SettingsView', () => {
  const raw = { autostart: true, saldexUrl: 'https://saldex.test', version: 'v1.1.0', buildDate: '' }

  it('loads on showing and shows the values, "—" for an empty one', async () => {
    const { wrapper } = track(mountAgent(SettingsView, {}, (f) => f.answer('getSettings', () => raw)))
    expect(wrapper.find('.switch').classes()).not.toContain('on')
    expect(text(wrapper.find('.url'))).toBe('—')
    await flushPromises()
    expect(wrapper.find('.switch').classes()).toContain('on')
    expect([text(wrapper.find('.url')), text(wrapper.find('.version')), text(wrapper.find('.build-date'))]).toEqual([
      'https://saldex.test',
      'v1.1.0',
      '—',
    ])
  })

  it.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/131.0', 'po přihlášení do Windows (do system tray).'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'po přihlášení do Linuxu (do oznamovací oblasti).'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'po přihlášení do systému (do oznamovací oblasti).'],
  ])('the autostart line names the system of %s', async (agent, ending) => {
    const spy = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(agent)
    const { wrapper } = track(mountAgent(SettingsView, {}, (f) => f.answer('getSettings', () => raw)))
    expect(text(wrapper.find('.autostart-text'))).toBe('Agent se spustí automaticky ' + ending)
    spy.mockRestore()
  })

  it('the switch asks for the opposite value, only once the settings are loaded', async () => {
    const load = deferred()
    const { wrapper, fake } = track(
      mountAgent(SettingsView, {}, (f) => f.answer('getSettings', () => load.promise).answer('setAutostart', () => null)),
    )
    await wrapper.find('.switch').trigger('click')
    expect(fake.methods()).toEqual(['getSettings'])
    load.resolve(raw)
    await flushPromises()
    await wrapper.find('.switch').trigger('click')
    await flushPromises()
    expect(fake.calls.at(-1)).toEqual({ method: 'setAutostart', args: [false] })
    expect(wrapper.find('.switch').classes()).not.toContain('on')
  })
})

describe('DiagnosticsView', () => {
  let clipboard: ReturnType<typeof stubClipboard> | undefined
  afterEach(() => clipboard?.restore())

  const view = (arrange: (f: FakeTransport) => void = () => {}) =>
    track(
      mountAgent(DiagnosticsView, {}, (f) => {
        f.answer('supportReport', () => 'zpráva').answer('openLogFolder', () => null)
        arrange(f)
      }),
    )
  // Each row's parts: its state, title, time, what was found and what to do.
  const rowTexts = (w: VueWrapper) =>
    w.findAll('li.check').map((li) =>
      ['.status', '.title', '.time', '.detail', '.advice']
        .map((part) => li.find(part))
        .filter((part) => part.exists())
        .map((part) => text(part))
        .join(' | '),
    )
  const summary = (w: VueWrapper) => text(w.find('.summary'))

  it('runs the checks on opening; the list fills in, grouped, from the events of its run', async () => {
    const answer = deferred()
    const { wrapper, fake } = view((f) => f.answer('runDiagnostics', () => answer.promise))
    await flushPromises()
    const run = button(wrapper, 'Kontroluji…')
    expect(markedBusy(run)).toBe(true)
    expect(summary(wrapper)).toBe('Kontrola probíhá…')
    fake.emit('diagnostics:started', { runId: 5, steps: rawPlan })
    fake.emit('diagnostics:step', { runId: 5, step: rawStep('service.tls', 'failed') })
    fake.emit('diagnostics:step', { runId: 4, step: rawStep('service.dns', 'failed') })
    fake.emit('diagnostics:step', { runId: 5, step: rawStep('session.token', 'skipped') })
    await flushPromises()
    // A busy button ignores clicks.
    await run.trigger('click')
    expect(fake.methods()).toEqual(['runDiagnostics'])
    expect(wrapper.findAll('section.group h2').map((h) => text(h))).toEqual(['Služba Saldex', 'Přihlášení', 'Tunel: Pekárna Alfa'])
    expect(wrapper.findAll('section.group').map((s) => s.findAll('ul[role="list"] > li').length)).toEqual([2, 1, 1])
    expect(wrapper.find('.checklist').attributes('aria-live')).toBe('polite')
    expect(rowTexts(wrapper)).toEqual([
      'Probíhá… | Překlad adresy api.saldex.cz',
      '✕ Chyba | Zabezpečené spojení (TLS) | 85 ms | service.tls: nalezeno | Co dělat: service.tls: co dělat.',
      '– Přeskočeno | Přístupový token | 85 ms',
      'Probíhá… | Přihlášení k frp serveru',
    ])
    expect(summary(wrapper)).toBe('Kontrola probíhá… (hotovo 2 z 4)')
    answer.resolve({
      ...rawReport(5, ['ok', 'failed', 'skipped', 'warning']),
      steps: [rawStep('service.dns', 'ok', { detail: 'api.saldex.cz → 127.0.0.1' }), ...rawReport(5, ['ok', 'failed', 'skipped', 'warning']).steps.slice(1)],
    })
    await flushPromises()
    expect(rowTexts(wrapper)[0]).toBe('✓ OK | Překlad adresy api.saldex.cz | 85 ms | api.saldex.cz → 127.0.0.1')
    expect(rowTexts(wrapper)[3]).toBe(
      '! Upozornění | Přihlášení k frp serveru | 85 ms | tunnel.101.login: nalezeno | Co dělat: tunnel.101.login: co dělat.',
    )
    expect(summary(wrapper)).toBe('Nalezené problémy: 2')
    expect(wrapper.find('.summary').attributes('role')).toBe('status')
    expect(text(wrapper.find('.last-run'))).toMatch(/^Poslední kontrola: .*2026.*, trvala 3,2 s$/)
    expect(markedBusy(button(wrapper, 'Spustit kontrolu'))).toBe(false)
    // The sign beside a state is decoration; the word names it.
    expect(wrapper.findAll('.sign').every((s) => s.attributes('aria-hidden') === 'true')).toBe(true)
  })

  it('says "Vše v pořádku" when nothing failed or warns, and runs again on its button', async () => {
    const { wrapper, fake } = view((f) => f.answer('runDiagnostics', () => rawReport(1, ['ok', 'ok', 'skipped', 'ok'])))
    await flushPromises()
    expect(summary(wrapper)).toBe('Vše v pořádku')
    fake.answer('runDiagnostics', () => rawReport(2, ['failed', 'skipped', 'skipped', 'skipped']))
    await button(wrapper, 'Spustit kontrolu').trigger('click')
    await flushPromises()
    expect(summary(wrapper)).toBe('Nalezené problémy: 1')
    expect(fake.methods()).toEqual(['runDiagnostics', 'runDiagnostics'])
  })

  it('a failed run says why; steps it left read "Nedokončeno"', async () => {
    const answer = deferred()
    const { wrapper, fake } = view((f) => f.answer('runDiagnostics', () => answer.promise))
    await flushPromises()
    fake.emit('diagnostics:started', { runId: 1, steps: rawPlan.slice(0, 2) })
    fake.emit('diagnostics:step', { runId: 1, step: rawStep('service.dns', 'ok') })
    answer.reject(new Error('Aplikace Saldex Agent neodpovídá.'))
    await flushPromises()
    expect(summary(wrapper)).toBe('Kontrola se nezdařila: Aplikace Saldex Agent neodpovídá.')
    expect(rowTexts(wrapper)).toEqual(['✓ OK | Překlad adresy api.saldex.cz | 85 ms', '– Nedokončeno | Zabezpečené spojení (TLS)'])
  })

  it('opened again it shows the last run without running another', async () => {
    const { wrapper, fake } = track(
      mountAgent(App, {}, (f) =>
        f
          .answer('authState', () => ({ authenticated: true, refused: false }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', () => 'v1')
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => [])
          .answer('getSettings', () => ({}))
          .answer('runDiagnostics', () => rawReport(1, ['warning'])),
      ),
    )
    await flushPromises()
    await wrapper.find('[data-tab="diagnostics"]').trigger('click')
    await flushPromises()
    expect(text(wrapper.find('[data-tab="diagnostics"]'))).toBe('Diagnostika')
    expect(saveView().tab).toBe('diagnostics')
    await wrapper.find('[data-tab="settings"]').trigger('click')
    await wrapper.find('[data-tab="diagnostics"]').trigger('click')
    await flushPromises()
    expect(summary(wrapper)).toBe('Nalezené problémy: 1')
    expect(fake.methods().filter((m) => m === 'runDiagnostics')).toHaveLength(1)
  })

  it.each([
    { how: 'the clipboard', clip: 'writes', sel: 'missing', manual: false },
    { how: 'the selection when the clipboard refuses', clip: 'refuses', sel: 'copies', manual: false },
    { how: 'hand when both refuse', clip: 'refuses', sel: 'refuses', manual: true },
  ] as const)('the report for support is copied by $how', async ({ clip, sel, manual }) => {
    clipboard = stubClipboard(clip, sel)
    const report = 'Saldex Agent v1.1.0\n✕ Zabezpečené spojení (TLS)'
    const { wrapper, store } = view((f) => f.answer('runDiagnostics', () => rawReport(1, [])).answer('supportReport', () => report))
    await flushPromises()
    const copy = button(wrapper, 'Zkopírovat zprávu pro podporu')
    ;(copy.element as HTMLElement).focus()
    await copy.trigger('click')
    await flushPromises()
    expect(store.toasts.map((t) => t.message)).toEqual(manual ? [] : ['Zpráva zkopírována.'])
    const area = wrapper.find('.manual textarea')
    expect(area.exists()).toBe(manual)
    if (!manual) {
      expect(document.activeElement).toBe(copy.element)
      return
    }
    expect(text(wrapper.find('.manual [role="alert"]'))).toBe('Zprávu se nepodařilo zkopírovat, označte ji a zkopírujte ručně.')
    const el = area.element as HTMLTextAreaElement
    expect([el.value, el.readOnly, document.activeElement === el, el.selectionStart, el.selectionEnd]).toEqual([report, true, true, 0, report.length])
    expect(document.querySelector(`label[for="${el.id}"]`)?.textContent).toBe('Zpráva pro podporu')
    await button(wrapper, 'Zavřít zprávu').trigger('click')
    expect(wrapper.find('.manual').exists()).toBe(false)
  })

  it('a log folder that cannot be opened is a toast', async () => {
    const { wrapper, store, fake } = view((f) =>
      f.answer('runDiagnostics', () => rawReport(1, [])).answer('openLogFolder', () => Promise.reject(new Error('Složku C:\\x nelze otevřít.'))),
    )
    await flushPromises()
    await button(wrapper, 'Otevřít složku s logy').trigger('click')
    await flushPromises()
    expect(fake.methods()).toContain('openLogFolder')
    expect(store.toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'Složku C:\\x nelze otevřít.']])
  })

  it('every button has a name and is a real button, reachable by Tab', async () => {
    clipboard = stubClipboard('missing', 'missing')
    const { wrapper } = view((f) => f.answer('runDiagnostics', () => rawReport(1, ['failed'])))
    await flushPromises()
    await button(wrapper, 'Zkopírovat zprávu pro podporu').trigger('click')
    await flushPromises()
    expect(buttonLabels(wrapper)).toEqual(['Spustit kontrolu', 'Zkopírovat zprávu pro podporu', 'Otevřít složku s logy', 'Zavřít zprávu'])
    for (const b of wrapper.findAll('button')) expect([b.element.tagName, (b.element as HTMLButtonElement).tabIndex]).toEqual(['BUTTON', 0])
  })
})

describe('overlays', () => {
  it('a click on a toast removes it', async () => {
    const { wrapper, store } = track(mountAgent(ToastStack))
    store.pushToast('error', 'Chyba A')
    store.pushToast('success', 'Hotovo B')
    await flushPromises()
    expect(wrapper.findAll('.toast').map((t) => [t.classes().filter((c) => c !== 'toast'), text(t)])).toEqual([
      [['error'], 'Chyba A'],
      [['success'], 'Hotovo B'],
    ])
    await wrapper.findAll('.toast')[0]!.trigger('click')
    expect(store.toasts.map((t) => t.message)).toEqual(['Hotovo B'])
  })

  it('the port question for a tunnel without a port offers the one its mServer listens on', async () => {
    const { wrapper, fake } = track(
      mountAgent(PortMismatchDialog, {}, (f, s) => {
        f.answer('activateTunnelWithPort', () => ({ success: true })).answer('listCompaniesPage', () => rawPage(1, 0, []))
        s.companies = [company(1, { id: 11 })]
        s.portMismatch = { tunnelId: 11, currentPort: 0, detectedPort: 4446 }
      }),
    )
    expect(text(wrapper.find('h2'))).toBe('Port mServeru není nastavený')
    expect(text(wrapper)).toContain(
      'mServer firmy naslouchá na portu 4446, v Saldexu ale port nastavený není. Chcete použít port 4446 a propojení aktivovat?',
    )
    await button(wrapper, 'Použít port 4446 a aktivovat').trigger('click')
    expect(fake.calls[0]).toEqual({ method: 'activateTunnelWithPort', args: [11, 4446] })
  })

  it('the port question names the company and the ports, and answers', async () => {
    const { wrapper, fake, store } = track(
      mountAgent(PortMismatchDialog, {}, (f, s) => {
        f.answer('activateTunnelWithPort', () => ({ success: true })).answer('listCompaniesPage', () => rawPage(1, 0, []))
        s.companies = [company(1, { id: 11 })]
        s.portMismatch = { tunnelId: 11, currentPort: 444, detectedPort: 5336 }
      }),
    )
    expect([text(wrapper.find('h2')), text(wrapper.find('.muted'))]).toEqual(['Port se neshoduje', 'Firma 1'])
    expect(text(wrapper)).toContain(
      'mServer naslouchá na portu 5336, ale v Saldexu je nastavený port 444. Chcete port změnit na 5336 a propojení aktivovat?',
    )
    await wrapper.find('.backdrop').trigger('click')
    expect(store.portMismatch).toBeNull()
    expect(wrapper.find('.dialog').exists()).toBe(false)
    store.portMismatch = { tunnelId: 11, currentPort: 444, detectedPort: 5336 }
    await flushPromises()
    await button(wrapper, 'Použít port 5336 a aktivovat').trigger('click')
    expect(fake.calls[0]).toEqual({ method: 'activateTunnelWithPort', args: [11, 5336] })
  })

  it.each([
    { name: 'opening the download page', label: 'Aktualizovat', method: 'openUpdateURL', want: 'Prohlížeč se nepodařilo otevřít.' },
    { name: 'quitting', label: 'Ukončit aplikaci', method: 'quitApp', want: 'Akce se nezdařila.' },
  ])('$name failing ends in an error toast', async ({ label, method, want }) => {
    const { wrapper, store } = track(
      mountAgent(UpdateDialog, {}, (f, s) => {
        f.answer(method, () => Promise.reject(new Error(want === 'Akce se nezdařila.' ? '' : want)))
        s.update = { status: 'update_required', updateUrl: 'https://x/dl', version: 'v1.0.0' }
      }),
    )
    await button(wrapper, label).trigger('click')
    await flushPromises()
    expect(store.toasts.map((t) => [t.kind, t.message])).toEqual([['error', want]])
    expect(store.update).not.toBeNull()
  })

  it.each([
    {
      status: 'update_required',
      title: 'Je nutná aktualizace',
      body: 'Vaše verze aplikace (v1.0.0) už není podporovaná. Pro pokračování je nutné aplikaci aktualizovat.',
      buttons: ['Ukončit aplikaci', 'Aktualizovat'],
      dismissible: false,
    },
    {
      status: 'update_available',
      title: 'Je dostupná nová verze',
      body: 'Je k dispozici novější verze aplikace Saldex Agent. Doporučujeme aktualizovat.',
      buttons: ['Později', 'Aktualizovat'],
      dismissible: true,
    },
  ])('the update notice for $status', async ({ status, title, body, buttons, dismissible }) => {
    const { wrapper, store } = track(
      mountAgent(UpdateDialog, {}, (_, s) => (s.update = { status, updateUrl: 'https://x/dl', version: 'v1.0.0' })),
    )
    expect(wrapper.find('h2').text()).toBe(title)
    expect(text(wrapper)).toContain(body)
    expect(buttonLabels(wrapper)).toEqual(buttons)
    await wrapper.find('.backdrop').trigger('click')
    expect(store.update === null).toBe(dismissible)
  })
})

describe('keyboard and screen readers', () => {
  const focused = () => document.activeElement as HTMLElement | null
  const key = (el: Element, k: string, shiftKey = false) =>
    el.dispatchEvent(new KeyboardEvent('keydown', { key: k, shiftKey, bubbles: true, cancelable: true }))

  const signedIn = (arrange: (f: FakeTransport, s: AgentStores) => void = () => {}) =>
    track(
      mountAgent(App, {}, (f, s) => {
        f.answer('authState', () => ({ authenticated: true, refused: false }))
          .answer('checkForUpdate', () => ({}))
          .answer('appVersion', () => 'v1')
          .answer('listCompaniesPage', () => rawPage(1, 1, [rawCompany(1, 11)]))
          .answer('detectPohoda', () => rawDetectFound)
          .answer('reconcileCompanies', () => [])
          .answer('activateTunnel', () => ({ success: false, needsPortUpdate: true, currentPort: 444, detectedPort: 5336 }))
        arrange(f, s)
      }),
    )

  // Each dialog with the control that opens it and the one it focuses first.
  it.each([
    { name: 'the tunnel dialog', opener: 'button[title="Upravit propojení"]', title: 'Úprava propojení', first: '#cd-port' },
    { name: 'the port question', opener: '.actions .btn-primary', title: 'Port se neshoduje', first: '.btn-primary' },
  ])('$name: focus moves in, Tab cycles inside, Escape closes it and focus returns', async ({ opener, title, first }) => {
    const { wrapper } = signedIn()
    await flushPromises()
    const open = wrapper.find(opener).element as HTMLElement
    open.focus()
    open.click()
    await flushPromises()
    const dialog = document.querySelector<HTMLElement>('.dialog')!
    expect(dialog.getAttribute('role')).toBe('dialog')
    expect(document.getElementById(dialog.getAttribute('aria-labelledby')!)?.textContent).toBe(title)
    expect(focused()).toBe(dialog.querySelector(first))
    const items = [...dialog.querySelectorAll<HTMLElement>('*')].filter((el) => el.matches('button:not(:disabled), input'))
    items.at(-1)!.focus()
    key(items.at(-1)!, 'Tab')
    expect(focused()).toBe(items[0])
    key(items[0]!, 'Tab', true)
    expect(focused()).toBe(items.at(-1))
    key(focused()!, 'Escape')
    await flushPromises()
    expect(document.querySelector('.dialog')).toBeNull()
    expect(focused()).toBe(open)
  })

  it.each([
    { status: 'update_available', stays: false },
    { status: 'update_required', stays: true },
  ])('Escape on the $status notice: stays $stays', async ({ status, stays }) => {
    const { wrapper, store } = track(
      mountAgent(UpdateDialog, {}, (_, s) => (s.update = { status, updateUrl: 'https://x/dl', version: 'v1.0.0' })),
    )
    await flushPromises()
    expect(focused()?.textContent?.trim()).toBe('Aktualizovat')
    key(focused()!, 'Escape')
    await flushPromises()
    expect(store.update !== null).toBe(stays)
    expect(wrapper.find('.dialog').exists()).toBe(stays)
  })

  it('Escape in a dialog stacked over another reaches only the top one', async () => {
    const { wrapper, store } = signedIn((f, s) => {
      f.answer('checkForUpdate', () => ({ status: 'update_available', updateUrl: 'https://x/dl', version: 'v2' }))
      s.portMismatch = { tunnelId: 11, currentPort: 444, detectedPort: 5336 }
    })
    await flushPromises()
    expect(wrapper.findAll('.dialog')).toHaveLength(2)
    key(focused()!, 'Escape')
    await flushPromises()
    expect([store.update, store.portMismatch !== null]).toEqual([null, true])
  })

  it('every field has its label and every button a name, signed out and in the tunnel dialog', async () => {
    const signedOut = track(mountAgent(LoginView))
    const dialog = track(mountAgent(ConnectDialog, { props: { company: company(1, { id: 11 }) } }))
    const settings = track(mountAgent(SettingsView, {}, (f) => f.answer('getSettings', () => ({ autostart: true }))))
    const card = track(mountAgent(CompanyCard, { props: { company: company(2, { id: 12 }) } }))
    await flushPromises()
    for (const w of [signedOut.wrapper, dialog.wrapper, settings.wrapper, card.wrapper]) {
      for (const input of w.findAll('input')) {
        const id = input.attributes('id')
        expect(id && document.querySelector(`label[for="${id}"]`)?.textContent?.trim(), `label of ${input.html()}`).toBeTruthy()
      }
      for (const b of w.findAll('button, [role="switch"]')) {
        const named = b.attributes('aria-label') ?? document.getElementById(b.attributes('aria-labelledby') ?? '')?.textContent
        expect((named ?? text(b)).trim(), `name of ${b.html()}`).not.toBe('')
      }
    }
    expect(settings.wrapper.find('[role="switch"]').attributes('aria-checked')).toBe('true')
  })

  it('toasts are buttons in a live region, so a keyboard removes them too', async () => {
    const { wrapper, store } = track(mountAgent(ToastStack))
    store.pushToast('info', 'Zpráva')
    await flushPromises()
    expect(wrapper.find('.toasts').attributes('aria-live')).toBe('polite')
    const toast = wrapper.find('.toast').element as HTMLButtonElement
    expect([toast.tagName, toast.type]).toEqual(['BUTTON', 'button'])
  })

  it('the active tab is marked for screen readers', async () => {
    const { wrapper } = signedIn()
    await flushPromises()
    await wrapper.find('[data-tab="pohoda"]').trigger('click')
    expect(wrapper.findAll('[aria-current="page"]').map((t) => t.attributes('data-tab'))).toEqual(['pohoda'])
  })
})

describe('bad input', () => {
  const markup = '<img src="x" onerror="window.hacked = 1"><b>tučně</b>'

  it.each([
    {
      name: 'a toast',
      mount: () => track(mountAgent(ToastStack, {}, (_, s) => s.pushToast('error', markup))),
      where: '.toast',
    },
    {
      name: 'the connection test result',
      mount: () =>
        track(
          mountAgent(ConnectDialog, { props: { company: company(1, { id: 11 }) } }, (f) =>
            f.answer('testConnection', () => ({ ok: false, message: markup, detail: markup })),
          ),
        ),
      click: 'Otestovat',
      where: '.result strong',
    },
    {
      name: 'a detection error',
      mount: () =>
        track(
          mountAgent(PohodaView, {}, (f) =>
            f.answer('detectPohoda', () => ({ found: true, exePath: 'P', error: markup })).answer('reconcileCompanies', () => []),
          ),
        ),
      where: '.danger-box',
    },
    {
      name: 'a proposal detail',
      mount: () =>
        track(
          mountAgent(PohodaView, {}, (f) =>
            f
              .answer('detectPohoda', () => rawDetectFound)
              .answer('reconcileCompanies', () => [{ ...rawProposal(11, 'no_mserver', false), detail: markup }]),
          ),
        ),
      where: '.proposal .muted',
    },
    {
      name: 'a check and its advice',
      mount: () =>
        track(
          mountAgent(DiagnosticsView, {}, (f) =>
            f.answer('runDiagnostics', () => ({ runId: 1, steps: [rawStep('service.tls', 'failed', { detail: markup, advice: markup })] })),
          ),
        ),
      where: '.check .detail',
    },
  ])('an agent text with markup in $name shows as text', async ({ mount, click, where }) => {
    const { wrapper } = mount()
    if (click) await button(wrapper, click).trigger('click')
    await flushPromises()
    expect(wrapper.find(where).text()).toBe(markup)
    expect(wrapper.find('img[src="x"]').exists()).toBe(false)
    expect(wrapper.find('b').exists()).toBe(false)
  })

  it('a password is never echoed into a toast, the page text or the console', async () => {
    const secret = 'Tajne-Heslo-42'
    const logged: unknown[] = []
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const)
      vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args))
    const refused = () => Promise.reject(new Error('Neplatné přihlašovací údaje.'))
    const login = track(mountAgent(LoginView, {}, (f) => f.answer('loginWithPassword', refused)))
    await login.wrapper.find('#login-username').setValue('jan')
    await login.wrapper.find('#login-password').setValue(secret)
    await login.wrapper.find('form').trigger('submit')
    const dialog = track(
      mountAgent(ConnectDialog, { props: { company: company(1, { id: 11 }) } }, (f) =>
        f.answer('testConnection', refused).answer('saveTunnelSettings', refused),
      ),
    )
    await dialog.wrapper.find('#cd-pass').setValue(secret)
    await button(dialog.wrapper, 'Otestovat').trigger('click')
    await flushPromises()
    await button(dialog.wrapper, 'Uložit').trigger('click')
    await flushPromises()
    const toasts = [...login.store.toasts, ...dialog.store.toasts].map((t) => t.message)
    expect(toasts.length).toBeGreaterThan(0)
    expect(JSON.stringify([toasts, logged, document.body.textContent])).not.toContain(secret)
    vi.restoreAllMocks()
  })
})
