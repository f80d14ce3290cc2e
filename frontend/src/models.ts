// The agent's view models as the front-end holds them, and their decoders. The agent
// leaves out empty optional keys and may send null for an empty list; every decoder
// fills such gaps with the empty value, so the views never meet undefined or null.

type Fields = Record<string, unknown>

function fields(v: unknown): Fields {
  return typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Fields) : {}
}

export const str = (v: unknown): string => (typeof v === 'string' ? v : '')
export const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0)
export const bool = (v: unknown): boolean => v === true

export function list<T>(v: unknown, item: (x: unknown) => T): T[] {
  return Array.isArray(v) ? v.map(item) : []
}

const listOf =
  <T>(item: (x: unknown) => T) =>
  (v: unknown): T[] =>
    list(v, item)

const orNull =
  <T>(decode: (x: unknown) => T) =>
  (v: unknown): T | null =>
    v == null ? null : decode(v)

type Decoder<T> = (v: unknown) => T

// One decoder per view model, built from its keys; the model's type is what it yields.
function record<S extends Record<string, Decoder<unknown>>>(shape: S): Decoder<{ [K in keyof S]: ReturnType<S[K]> }> {
  return (v) => {
    const o = fields(v)
    const out: Record<string, unknown> = {}
    for (const key of Object.keys(shape)) out[key] = shape[key]!(o[key])
    return out as { [K in keyof S]: ReturnType<S[K]> }
  }
}

export const tunnelVM = record({
  id: num,
  username: str,
  ico: str,
  mserverLocalPort: num,
  online: bool,
  serverStatus: str,
  localStatus: str,
  // Running, and its frp server serves every proxy of the tunnel: only then "Aktivní".
  registered: bool,
  // The client's last failed attempt to reach its frp server since one succeeded ('' when
  // none), and when (ISO 8601, UTC).
  lastError: str,
  lastErrorAt: str,
})
export type TunnelVM = ReturnType<typeof tunnelVM>

export const companyVM = record({
  id: num,
  name: str,
  ico: str,
  address: str,
  hasTunnel: bool,
  accountingType: str,
  tunnel: orNull(tunnelVM),
})
export type CompanyVM = ReturnType<typeof companyVM>

export const companiesPageVM = record({ companies: listOf(companyVM), total: num, page: num })
export type CompaniesPageVM = ReturnType<typeof companiesPageVM>

export interface TunnelSettings {
  tunnelId: number
  username: string
  pass: string
  ico: string
  mserverLocalPort: number
}

export const activateResult = record({
  success: bool,
  message: str,
  needsPortUpdate: bool,
  currentPort: num,
  detectedPort: num,
})
export type ActivateResult = ReturnType<typeof activateResult>

export const connectionResult = record({ outcome: str, ok: bool, message: str, detail: str })
export type ConnectionResult = ReturnType<typeof connectionResult>

export const instance = record({ name: str, running: bool, ico: str, year: str, port: num, uris: listOf(str) })
export type Instance = ReturnType<typeof instance>

export const pohodaDetectVM = record({ found: bool, exePath: str, instances: listOf(instance), error: str })
export type PohodaDetectVM = ReturnType<typeof pohodaDetectVM>

export const reconcileProposal = record({
  companyId: num,
  companyName: str,
  tunnelId: num,
  kind: str,
  severity: str,
  title: str,
  detail: str,
  fixable: bool,
  mserverName: str,
  proposedPort: num,
  proposedIco: str,
  currentPort: num,
  currentIco: str,
})
export type ReconcileProposal = ReturnType<typeof reconcileProposal>

// The session: signed in (a session is kept), and whether the service refused it, so that
// every call fails until the user signs in again.
export const authStateVM = record({ authenticated: bool, refused: bool })
export type AuthStateVM = ReturnType<typeof authStateVM>

// What the page may offer on this front: a file dialog, and the service's pages.
export const frontVM = record({ fileDialog: bool, registerUrl: str, forgotPasswordUrl: str })
export type FrontVM = ReturnType<typeof frontVM>

export const settingsVM = record({ autostart: bool, saldexUrl: str, version: str, buildDate: str })
export type SettingsVM = ReturnType<typeof settingsVM>

export const updateInfoVM = record({ status: str, updateUrl: str, version: str })
export type UpdateInfoVM = ReturnType<typeof updateInfoVM>

export const tunnelState = record({ tunnelId: num, status: str, message: str })
export type TunnelState = ReturnType<typeof tunnelState>

// A tunnel client's attempt to reach its frp server: ok, or failed with its reason.
export const tunnelAttempt = record({ tunnelId: num, ok: bool, message: str, at: str })
export type TunnelAttempt = ReturnType<typeof tunnelAttempt>

// Whether the frp server now serves every proxy of a running tunnel.
export const tunnelRegistered = record({ tunnelId: num, registered: bool })
export type TunnelRegistered = ReturnType<typeof tunnelRegistered>

// An mServer the agent started answers on its port (running), or will not: message says why.
export const mserverStarted = record({ name: str, running: bool, message: str })
export type MserverStarted = ReturnType<typeof mserverStarted>

export const noticeEvent = record({ kind: str, message: str })
export type NoticeEvent = ReturnType<typeof noticeEvent>

// The checks of runDiagnostics. A status this page does not know reads as worth a look,
// never as ok.
export type DiagnosticStatus = 'ok' | 'warning' | 'failed' | 'skipped'
const statuses: readonly string[] = ['ok', 'warning', 'failed', 'skipped']
const diagnosticStatus = (v: unknown): DiagnosticStatus => (statuses.includes(str(v)) ? (str(v) as DiagnosticStatus) : 'warning')

export const diagnosticStep = record({
  id: str,
  group: str,
  title: str,
  status: diagnosticStatus,
  durationMs: num,
  detail: str,
  advice: str,
})
export type DiagnosticStep = ReturnType<typeof diagnosticStep>

export const diagnosticsReport = record({ runId: num, startedAt: str, durationMs: num, ok: bool, steps: listOf(diagnosticStep) })
export type DiagnosticsReport = ReturnType<typeof diagnosticsReport>

// A run's plan, sent as it starts: every step it will report, in order.
export const diagnosticsStarted = record({ runId: num, steps: listOf(record({ id: str, group: str, title: str })) })
export type DiagnosticsStarted = ReturnType<typeof diagnosticsStarted>

// One step of a run, sent as it finishes.
export const diagnosticsStepEvent = record({ runId: num, step: diagnosticStep })
export type DiagnosticsStepEvent = ReturnType<typeof diagnosticsStepEvent>
