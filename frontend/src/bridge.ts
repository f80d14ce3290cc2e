/*
 * The page reaches the agent through one of two transports; both carry the same calls
 * (an operation's lower-camel name and a JSON array of its arguments) and the same events.
 *
 * Desktop window, chosen when the page runs in the agent's own web view: WebKitGTK's
 * window.webkit.messageHandlers.saldex, or WebView2's window.chrome.webview (Windows):
 *   page → host   postMessage(JSON.stringify({id, method, args}))   id: integer, unique per page
 *   host → page   window.__saldexBridge.resolve(id, result)         result as a JS value (JSON inlined)
 *                 window.__saldexBridge.reject(id, errorText)       the operation's error text
 *                 window.__saldexBridge.emit(name, payload)         an event, payload as a JS value
 *
 * Browser (the page served by the agent on a loopback port as …/index.html?token=T):
 *   POST ./api/call   header X-Saldex-Token: T, body {"method": m, "args": [...]}
 *                     answered 200 with {"result": value} or {"error": "text"}; any other answer
 *                     is a failure of the transport
 *   GET  ./api/events?token=T   Server-Sent Events, each message's data {"event": name, "payload": value};
 *                     the agent counts the page as listening once the stream is open
 *
 * Operations answer null for "no value"; a list may come as null and optional keys may be
 * missing, which the decoders of models.ts fill in.
 */
import {
  activateResult,
  authStateVM,
  frontVM,
  companiesPageVM,
  connectionResult,
  diagnosticsReport,
  diagnosticsStarted,
  diagnosticsStepEvent,
  list,
  mserverStarted,
  noticeEvent,
  pohodaDetectVM,
  reconcileProposal,
  settingsVM,
  str,
  tunnelAttempt,
  tunnelRegistered,
  tunnelState,
  updateInfoVM,
  type ActivateResult,
  type AuthStateVM,
  type FrontVM,
  type CompaniesPageVM,
  type ConnectionResult,
  type DiagnosticsReport,
  type DiagnosticsStarted,
  type DiagnosticsStepEvent,
  type MserverStarted,
  type NoticeEvent,
  type PohodaDetectVM,
  type ReconcileProposal,
  type SettingsVM,
  type TunnelAttempt,
  type TunnelRegistered,
  type TunnelSettings,
  type TunnelState,
  type UpdateInfoVM,
} from './models'

export type EventSink = (event: string, payload: unknown) => void

export interface Transport {
  // 'browser': the page runs in a browser, which opens the service's pages itself; 'window':
  // in the agent's own web view, where the agent opens them.
  readonly kind: 'window' | 'browser'
  call(method: string, args: unknown[]): Promise<unknown>
  // Delivers every event of the agent to sink from now on; settles once the agent sends this
  // page its events (or the stream failed to open), so an answer read after it is not older
  // than the events that follow it.
  listen(sink: EventSink): Promise<void>
}

export const unreachableText = 'Aplikace Saldex Agent neodpovídá.'

// --- desktop window ---------------------------------------------------------------

export interface WebkitHost {
  postMessage(message: string): void
}

export interface HostCallbacks {
  resolve(id: number, result: unknown): void
  reject(id: number, errorText: unknown): void
  emit(name: string, payload: unknown): void
  // The desktop window asks for the page's view state before it lets the page go.
  saveView?(): unknown
}

interface Pending {
  resolve(v: unknown): void
  reject(e: Error): void
}

export function webkitTransport(host: WebkitHost, page: { __saldexBridge?: HostCallbacks }): Transport {
  const pending = new Map<number, Pending>()
  let nextId = 0
  let sink: EventSink = () => {}

  const settle = (id: number): Pending | undefined => {
    const p = pending.get(id)
    pending.delete(id)
    return p
  }
  page.__saldexBridge = {
    resolve: (id, result) => settle(id)?.resolve(result ?? null),
    reject: (id, errorText) => settle(id)?.reject(new Error(str(errorText))),
    emit: (name, payload) => sink(name, payload),
  }

  return {
    kind: 'window',
    call(method, args) {
      const id = ++nextId
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject })
        try {
          host.postMessage(JSON.stringify({ id, method, args }))
        } catch {
          settle(id)?.reject(new Error(unreachableText))
        }
      })
    },
    listen(s) {
      // The host calls emit on this page from now on.
      sink = s
      return Promise.resolve()
    },
  }
}

// --- browser ----------------------------------------------------------------------

export interface HttpDeps {
  fetch: typeof fetch
  EventSource: new (url: string) => Pick<EventSource, 'onmessage' | 'onopen' | 'onerror'>
}

export const tokenHeader = 'X-Saldex-Token'
const streamOpenLimitMs = 5000

export function httpTransport(pageUrl: string, deps: HttpDeps): Transport {
  const token = new URL(pageUrl).searchParams.get('token') ?? ''
  const callUrl = new URL('api/call', pageUrl).href
  const eventsUrl = new URL('api/events', pageUrl)
  if (token) eventsUrl.searchParams.set('token', token)

  return {
    kind: 'browser',
    async call(method, args) {
      let res: Response
      try {
        res = await deps.fetch(callUrl, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', [tokenHeader]: token },
          body: JSON.stringify({ method, args }),
        })
      } catch {
        throw new Error(unreachableText)
      }
      const body: unknown = await res.json().catch(() => undefined)
      const answer = typeof body === 'object' && body !== null ? (body as { result?: unknown; error?: unknown }) : {}
      if (res.ok && 'error' in answer) throw new Error(str(answer.error))
      if (res.ok && 'result' in answer) return answer.result ?? null
      throw new Error(`Aplikace Saldex Agent odmítla požadavek (HTTP ${res.status}).`)
    },
    listen(sink) {
      const source = new deps.EventSource(eventsUrl.href)
      // The agent registers the stream before it answers it, so an open stream hears every
      // later event; a stream that fails to open, or hangs, must not hold the page up either.
      const opened = new Promise<void>((resolve) => {
        source.onopen = () => resolve()
        source.onerror = () => resolve()
        setTimeout(resolve, streamOpenLimitMs)
      })
      source.onmessage = (m: MessageEvent) => {
        let msg: unknown
        try {
          msg = JSON.parse(String(m.data))
        } catch {
          return
        }
        if (typeof msg === 'object' && msg !== null && typeof (msg as { event?: unknown }).event === 'string') {
          const { event, payload } = msg as { event: string; payload?: unknown }
          sink(event, payload ?? null)
        }
      }
      return opened
    },
  }
}

interface HostWindow {
  webkit?: { messageHandlers?: { saldex?: WebkitHost } }
  chrome?: { webview?: WebkitHost }
  __saldexBridge?: HostCallbacks
  location: { href: string }
}

export function pageTransport(win: Window): Transport {
  const w = win as unknown as HostWindow
  const host = w.webkit?.messageHandlers?.saldex ?? w.chrome?.webview
  if (host) return webkitTransport(host, w)
  return httpTransport(w.location.href, { fetch: win.fetch.bind(win), EventSource })
}

// --- the agent's operations and events ----------------------------------------------

type Listener<T> = (value: T) => void

export class Bridge {
  private readonly listeners = new Map<string, Listener<unknown>[]>()
  private listening: Promise<void> | null = null

  constructor(private readonly transport: Transport) {}

  get inBrowser(): boolean {
    return this.transport.kind === 'browser'
  }

  // The event stream opens with the first listener, so a page that only calls holds none.
  private on(event: string, l: Listener<unknown>): void {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), l])
    void this.subscribed()
  }

  // Settles once the agent sends this page its events: a state asked for after it cannot
  // miss an event that changes it.
  subscribed(): Promise<void> {
    this.listening ??= this.transport.listen((name, payload) => {
      for (const each of this.listeners.get(name) ?? []) each(payload)
    })
    return this.listening
  }

  onAuthChanged(l: Listener<boolean>): void {
    this.on('auth:changed', (p) => l(p === true))
  }
  onAuthState(l: Listener<AuthStateVM>): void {
    this.on('auth:state', (p) => l(authStateVM(p)))
  }
  onTunnelState(l: Listener<TunnelState>): void {
    this.on('tunnel:state', (p) => l(tunnelState(p)))
  }
  onTunnelAttempt(l: Listener<TunnelAttempt>): void {
    this.on('tunnel:attempt', (p) => l(tunnelAttempt(p)))
  }
  onTunnelRegistered(l: Listener<TunnelRegistered>): void {
    this.on('tunnel:registered', (p) => l(tunnelRegistered(p)))
  }
  onMserverStarted(l: Listener<MserverStarted>): void {
    this.on('mserver:started', (p) => l(mserverStarted(p)))
  }
  onNotice(l: Listener<NoticeEvent>): void {
    this.on('notice', (p) => l(noticeEvent(p)))
  }
  onDiagnosticsStarted(l: Listener<DiagnosticsStarted>): void {
    this.on('diagnostics:started', (p) => l(diagnosticsStarted(p)))
  }
  onDiagnosticsStep(l: Listener<DiagnosticsStepEvent>): void {
    this.on('diagnostics:step', (p) => l(diagnosticsStepEvent(p)))
  }

  private async run(method: string, ...args: unknown[]): Promise<unknown> {
    return this.transport.call(method, args)
  }
  private async done(method: string, ...args: unknown[]): Promise<void> {
    await this.transport.call(method, args)
  }

  async isAuthenticated(): Promise<boolean> {
    return (await this.run('isAuthenticated')) === true
  }
  async authState(): Promise<AuthStateVM> {
    return authStateVM(await this.run('authState'))
  }
  loginWithPassword(username: string, password: string): Promise<void> {
    return this.done('loginWithPassword', username, password)
  }
  logout(): Promise<void> {
    return this.done('logout')
  }
  async listCompaniesPage(page: number): Promise<CompaniesPageVM> {
    return companiesPageVM(await this.run('listCompaniesPage', page))
  }
  saveTunnelSettings(settings: TunnelSettings): Promise<void> {
    return this.done('saveTunnelSettings', settings)
  }
  async testConnection(settings: TunnelSettings): Promise<ConnectionResult> {
    return connectionResult(await this.run('testConnection', settings))
  }
  async activateTunnel(tunnelId: number): Promise<ActivateResult> {
    return activateResult(await this.run('activateTunnel', tunnelId))
  }
  async activateTunnelWithPort(tunnelId: number, port: number): Promise<ActivateResult> {
    return activateResult(await this.run('activateTunnelWithPort', tunnelId, port))
  }
  deactivateTunnel(tunnelId: number): Promise<void> {
    return this.done('deactivateTunnel', tunnelId)
  }
  async detectPohoda(): Promise<PohodaDetectVM> {
    return pohodaDetectVM(await this.run('detectPohoda'))
  }
  async pickPohodaExe(): Promise<PohodaDetectVM> {
    return pohodaDetectVM(await this.run('pickPohodaExe'))
  }
  startMserver(name: string): Promise<void> {
    return this.done('startMserver', name)
  }
  async reconcileCompanies(): Promise<ReconcileProposal[]> {
    return list(await this.run('reconcileCompanies'), reconcileProposal)
  }
  applyReconcileProposal(proposal: ReconcileProposal): Promise<void> {
    return this.done('applyReconcileProposal', proposal)
  }
  async getSettings(): Promise<SettingsVM> {
    return settingsVM(await this.run('getSettings'))
  }
  setAutostart(on: boolean): Promise<void> {
    return this.done('setAutostart', on)
  }
  async checkForUpdate(): Promise<UpdateInfoVM> {
    return updateInfoVM(await this.run('checkForUpdate'))
  }
  openUpdateURL(url: string): Promise<void> {
    return this.done('openUpdateURL', url)
  }
  quitApp(): Promise<void> {
    return this.done('quitApp')
  }
  async appVersion(): Promise<string> {
    return str(await this.run('appVersion'))
  }
  openRegister(): Promise<void> {
    return this.done('openRegister')
  }
  openForgotPassword(): Promise<void> {
    return this.done('openForgotPassword')
  }
  async frontInfo(): Promise<FrontVM> {
    return frontVM(await this.run('frontInfo'))
  }
  async setPohodaExePath(path: string): Promise<PohodaDetectVM> {
    return pohodaDetectVM(await this.run('setPohodaExePath', path))
  }
  async runDiagnostics(): Promise<DiagnosticsReport> {
    return diagnosticsReport(await this.run('runDiagnostics'))
  }
  async supportReport(): Promise<string> {
    return str(await this.run('supportReport'))
  }
  openLogFolder(): Promise<void> {
    return this.done('openLogFolder')
  }
}
