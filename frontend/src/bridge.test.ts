import { describe, expect, it, vi } from 'vitest'
import { Bridge, pageTransport, unreachableText, webkitTransport, type HostCallbacks } from './bridge'
import { FakeTransport } from './testing/fake_transport'

function webkitPage() {
  const posted: { id: number; method: string; args: unknown[] }[] = []
  const page: { __saldexBridge?: HostCallbacks } = {}
  const transport = webkitTransport({ postMessage: (m) => posted.push(JSON.parse(m)) }, page)
  return { posted, page, host: () => page.__saldexBridge!, bridge: new Bridge(transport) }
}

describe('desktop window transport', () => {
  it('posts each call with its own id and settles it by that id, in any order', async () => {
    const { posted, host, bridge } = webkitPage()
    const page = bridge.listCompaniesPage(2)
    const auth = bridge.isAuthenticated()
    const login = bridge.loginWithPassword('jan', 'heslo')
    expect(posted).toEqual([
      { id: 1, method: 'listCompaniesPage', args: [2] },
      { id: 2, method: 'isAuthenticated', args: [] },
      { id: 3, method: 'loginWithPassword', args: ['jan', 'heslo'] },
    ])
    host().reject(3, 'Neplatné uživatelské jméno nebo heslo.')
    host().resolve(2, true)
    host().resolve(1, { companies: null, total: 40, page: 2 })
    await expect(login).rejects.toThrow('Neplatné uživatelské jméno nebo heslo.')
    expect(await auth).toBe(true)
    expect(await page).toEqual({ companies: [], total: 40, page: 2 })
  })

  it('ignores answers to unknown or settled ids', async () => {
    const { host, bridge } = webkitPage()
    const version = bridge.appVersion()
    host().resolve(1, 'v1.1.0')
    host().resolve(1, 'v9')
    host().reject(1, 'pozdě')
    host().resolve(42, 'nikdo')
    expect(await version).toBe('v1.1.0')
  })

  it('a rejection without text gives an error with an empty message', async () => {
    const { host, bridge } = webkitPage()
    const call = bridge.logout()
    host().reject(1, null)
    await expect(call).rejects.toThrow(/^$/)
  })

  it('a host that cannot take the message fails the call with our text', async () => {
    const page: { __saldexBridge?: HostCallbacks } = {}
    const bridge = new Bridge(
      webkitTransport(
        {
          postMessage: () => {
            throw new TypeError('host gone')
          },
        },
        page,
      ),
    )
    await expect(bridge.quitApp()).rejects.toThrow(unreachableText)
  })

  it('delivers the events decoded', () => {
    const { host, bridge } = webkitPage()
    const got: unknown[] = []
    bridge.onAuthChanged((v) => got.push(['auth', v]))
    bridge.onTunnelState((s) => got.push(['tunnel', s]))
    bridge.onNotice((n) => got.push(['notice', n]))
    bridge.onTunnelAttempt((a) => got.push(['attempt', a]))
    bridge.onTunnelRegistered((r) => got.push(['registered', r]))
    bridge.onMserverStarted((m) => got.push(['mserver', m]))
    bridge.onDiagnosticsStarted((d) => got.push(['started', d]))
    bridge.onDiagnosticsStep((d) => got.push(['step', d]))
    host().emit('auth:changed', true)
    host().emit('auth:changed', 'true')
    host().emit('tunnel:state', { tunnelId: 7, status: 'running' })
    host().emit('notice', { kind: 'success', message: 'mServer byl spuštěn.' })
    host().emit('tunnel:attempt', { tunnelId: 7, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:07Z' })
    host().emit('tunnel:attempt', { tunnelId: 7, ok: true, at: '2026-12-17T09:05:08Z' })
    host().emit('tunnel:registered', { tunnelId: 7, registered: true })
    host().emit('tunnel:registered', { tunnelId: 7, registered: 'yes' })
    host().emit('mserver:started', { name: 'Firma_2026', running: true })
    host().emit('mserver:started', { name: 'Firma_2026', running: false, message: 'mServer „Firma_2026" po spuštění neodpovídá.' })
    host().emit('diagnostics:started', { runId: 2, steps: [{ id: 'service.dns', group: 'Služba Saldex', title: 'Překlad' }] })
    host().emit('diagnostics:step', { runId: 2, step: { id: 'service.dns', status: 'failed', durationMs: 12, advice: 'Zkontrolujte DNS.' } })
    host().emit('something:else', {})
    expect(got).toEqual([
      ['auth', true],
      ['auth', false],
      ['tunnel', { tunnelId: 7, status: 'running', message: '' }],
      ['notice', { kind: 'success', message: 'mServer byl spuštěn.' }],
      ['attempt', { tunnelId: 7, ok: false, message: 'spojení odmítnuto', at: '2026-12-17T09:05:07Z' }],
      ['attempt', { tunnelId: 7, ok: true, message: '', at: '2026-12-17T09:05:08Z' }],
      ['registered', { tunnelId: 7, registered: true }],
      ['registered', { tunnelId: 7, registered: false }],
      ['mserver', { name: 'Firma_2026', running: true, message: '' }],
      ['mserver', { name: 'Firma_2026', running: false, message: 'mServer „Firma_2026" po spuštění neodpovídá.' }],
      ['started', { runId: 2, steps: [{ id: 'service.dns', group: 'Služba Saldex', title: 'Překlad' }] }],
      ['step', { runId: 2, step: { id: 'service.dns', group: '', title: '', status: 'failed', durationMs: 12, detail: '', advice: 'Zkontrolujte DNS.' } }],
    ])
  })

  it('is the one chosen when the window has the saldex message handler', () => {
    const posted: string[] = []
    const win = { webkit: { messageHandlers: { saldex: { postMessage: (m: string) => posted.push(m) } } }, location: { href: 'app://x/' } }
    const bridge = new Bridge(pageTransport(win as unknown as Window))
    void bridge.getSettings()
    expect(posted).toEqual([JSON.stringify({ id: 1, method: 'getSettings', args: [] })])
    expect(typeof (win as { __saldexBridge?: HostCallbacks }).__saldexBridge?.resolve).toBe('function')
  })

  it('is the one chosen in WebView2, answered through the same callbacks', async () => {
    const posted: string[] = []
    const webview = {
      postMessage(m: string) {
        // WebView2's postMessage is a method of chrome.webview and needs it as this.
        if (this !== webview) throw new TypeError('Illegal invocation')
        posted.push(m)
      },
    }
    const win = { chrome: { webview }, location: { href: 'https://app.saldex-agent.invalid/' } }
    const bridge = new Bridge(pageTransport(win as unknown as Window))
    const version = bridge.appVersion()
    expect(posted).toEqual([JSON.stringify({ id: 1, method: 'appVersion', args: [] })])
    ;(win as { __saldexBridge?: HostCallbacks }).__saldexBridge!.resolve(1, 'v1.1.0')
    expect(await version).toBe('v1.1.0')
  })

  it('a Chrome page without WebView2 (chrome but no webview) uses HTTP', () => {
    vi.stubGlobal('EventSource', class {})
    const calls: string[] = []
    const win = {
      chrome: {},
      location: { href: 'http://127.0.0.1:8080/?token=t' },
      fetch: (url: string) => {
        calls.push(url)
        return Promise.reject(new Error('offline'))
      },
    }
    const bridge = new Bridge(pageTransport(win as unknown as Window))
    void bridge.appVersion().catch(() => {})
    vi.unstubAllGlobals()
    expect(calls).toEqual(['http://127.0.0.1:8080/api/call'])
  })
})

describe('decoding of answers', () => {
  it.each([
    {
      name: 'a company page with missing keys and a null tunnel',
      call: (b: Bridge) => b.listCompaniesPage(1),
      raw: { companies: [{ id: 3, name: 'Alfa', tunnel: null }, { id: 4, tunnel: { id: 9 } }], total: 2 },
      want: {
        companies: [
          { id: 3, name: 'Alfa', ico: '', address: '', hasTunnel: false, accountingType: '', tunnel: null },
          {
            id: 4,
            name: '',
            ico: '',
            address: '',
            hasTunnel: false,
            accountingType: '',
            tunnel: { id: 9, username: '', ico: '', mserverLocalPort: 0, online: false, serverStatus: '', localStatus: '', registered: false, lastError: '', lastErrorAt: '' },
          },
        ],
        total: 2,
        page: 0,
      },
    },
    {
      name: 'a detection with null instances and no error key',
      call: (b: Bridge) => b.detectPohoda(),
      raw: { found: false, exePath: '', instances: null },
      want: { found: false, exePath: '', instances: [], error: '' },
    },
    {
      name: 'a null proposal list',
      call: (b: Bridge) => b.reconcileCompanies(),
      raw: null,
      want: [],
    },
    {
      name: 'a proposal without its optional keys',
      call: (b: Bridge) => b.reconcileCompanies(),
      raw: [{ companyId: 1, companyName: 'A', tunnelId: 2, kind: 'no_mserver', severity: 'warn', title: 't', detail: 'd', fixable: false }],
      want: [
        {
          companyId: 1,
          companyName: 'A',
          tunnelId: 2,
          kind: 'no_mserver',
          severity: 'warn',
          title: 't',
          detail: 'd',
          fixable: false,
          mserverName: '',
          proposedPort: 0,
          proposedIco: '',
          currentPort: 0,
          currentIco: '',
        },
      ],
    },
    {
      name: 'a connection result without detail',
      call: (b: Bridge) => b.testConnection({ tunnelId: 1, username: '', pass: '', ico: '', mserverLocalPort: 0 }),
      raw: { outcome: 'ok', ok: true, message: 'Spojení funguje.' },
      want: { outcome: 'ok', ok: true, message: 'Spojení funguje.', detail: '' },
    },
    {
      name: 'values of the wrong type',
      call: (b: Bridge) => b.getSettings(),
      raw: { autostart: 'yes', saldexUrl: 5, version: null },
      want: { autostart: false, saldexUrl: '', version: '', buildDate: '' },
    },
    {
      name: 'a diagnostics report with a null step list',
      call: (b: Bridge) => b.runDiagnostics(),
      raw: { runId: 3, startedAt: '2026-12-17T17:10:00Z', durationMs: 15, ok: true, steps: null },
      want: { runId: 3, startedAt: '2026-12-17T17:10:00Z', durationMs: 15, ok: true, steps: [] },
    },
    {
      // A status the page does not know is never shown as ok.
      name: 'diagnostics steps without their empty texts, and with a status unknown to the page',
      call: (b: Bridge) => b.runDiagnostics(),
      raw: { runId: 3, ok: false, steps: [{ id: 'a', group: 'Síť', title: 't', status: 'ok', durationMs: 2 }, { id: 'b', status: 'broken' }] },
      want: {
        runId: 3,
        startedAt: '',
        durationMs: 0,
        ok: false,
        steps: [
          { id: 'a', group: 'Síť', title: 't', status: 'ok', durationMs: 2, detail: '', advice: '' },
          { id: 'b', group: '', title: '', status: 'warning', durationMs: 0, detail: '', advice: '' },
        ],
      },
    },
    {
      name: 'a support report that is no text',
      call: (b: Bridge) => b.supportReport(),
      raw: null,
      want: '',
    },
    {
      name: 'an answer that is not an object',
      call: (b: Bridge) => b.activateTunnel(1),
      raw: 'OK',
      want: { success: false, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 },
    },
  ])('$name', async ({ call, raw, want }) => {
    const fake = new FakeTransport()
    for (const m of ['listCompaniesPage', 'detectPohoda', 'reconcileCompanies', 'testConnection', 'getSettings', 'activateTunnel', 'runDiagnostics', 'supportReport']) {
      fake.answer(m, () => raw)
    }
    expect(await call(new Bridge(fake))).toEqual(want)
  })

  it('names every operation in lower camel case with its arguments in order', async () => {
    const fake = new FakeTransport()
    const b = new Bridge(fake)
    const ops: [string, () => Promise<unknown>, unknown[]][] = [
      ['activateTunnelWithPort', () => b.activateTunnelWithPort(5, 5336), [5, 5336]],
      ['deactivateTunnel', () => b.deactivateTunnel(5), [5]],
      ['startMserver', () => b.startMserver('Firma_2026'), ['Firma_2026']],
      ['pickPohodaExe', () => b.pickPohodaExe(), []],
      ['setAutostart', () => b.setAutostart(true), [true]],
      ['checkForUpdate', () => b.checkForUpdate(), []],
      ['openUpdateURL', () => b.openUpdateURL('https://x/'), ['https://x/']],
      ['openRegister', () => b.openRegister(), []],
      ['openForgotPassword', () => b.openForgotPassword(), []],
      ['runDiagnostics', () => b.runDiagnostics(), []],
      ['supportReport', () => b.supportReport(), []],
      ['openLogFolder', () => b.openLogFolder(), []],
    ]
    for (const [name] of ops) fake.answer(name, () => null)
    for (const [, run] of ops) await run()
    expect(fake.calls).toEqual(ops.map(([method, , args]) => ({ method, args })))
  })
})
