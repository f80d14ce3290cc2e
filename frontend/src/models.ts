// The agent's view models as the front-end holds them, and their decoders. The agent
// leaves out empty optional keys and may send null for an empty list; every decoder
// fills such gaps with the empty value, so the views never meet undefined or null.

export interface TunnelVM {
  id: number
  username: string
  ico: string
  mserverLocalPort: number
  online: boolean
  serverStatus: string
  localStatus: string
}

export interface CompanyVM {
  id: number
  name: string
  ico: string
  address: string
  hasTunnel: boolean
  accountingType: string
  tunnel: TunnelVM | null
}

export interface CompaniesPageVM {
  companies: CompanyVM[]
  total: number
  page: number
}

export interface TunnelSettings {
  tunnelId: number
  username: string
  pass: string
  ico: string
  mserverLocalPort: number
}

export interface ActivateResult {
  success: boolean
  message: string
  needsPortUpdate: boolean
  currentPort: number
  detectedPort: number
}

export interface ConnectionResult {
  outcome: string
  ok: boolean
  message: string
  detail: string
}

export interface Instance {
  name: string
  running: boolean
  ico: string
  year: string
  port: number
  uris: string[]
}

export interface PohodaDetectVM {
  found: boolean
  exePath: string
  instances: Instance[]
  error: string
}

export interface ReconcileProposal {
  companyId: number
  companyName: string
  tunnelId: number
  kind: string
  severity: string
  title: string
  detail: string
  fixable: boolean
  mserverName: string
  proposedPort: number
  proposedIco: string
  currentPort: number
  currentIco: string
}

export interface SettingsVM {
  autostart: boolean
  saldexUrl: string
  version: string
  buildDate: string
}

export interface UpdateInfoVM {
  status: string
  updateUrl: string
  version: string
}

export interface TunnelState {
  tunnelId: number
  status: string
  message: string
}

export interface NoticeEvent {
  kind: string
  message: string
}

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

export function tunnelVM(v: unknown): TunnelVM {
  const o = fields(v)
  return {
    id: num(o.id),
    username: str(o.username),
    ico: str(o.ico),
    mserverLocalPort: num(o.mserverLocalPort),
    online: bool(o.online),
    serverStatus: str(o.serverStatus),
    localStatus: str(o.localStatus),
  }
}

export function companyVM(v: unknown): CompanyVM {
  const o = fields(v)
  return {
    id: num(o.id),
    name: str(o.name),
    ico: str(o.ico),
    address: str(o.address),
    hasTunnel: bool(o.hasTunnel),
    accountingType: str(o.accountingType),
    tunnel: o.tunnel == null ? null : tunnelVM(o.tunnel),
  }
}

export function companiesPageVM(v: unknown): CompaniesPageVM {
  const o = fields(v)
  return { companies: list(o.companies, companyVM), total: num(o.total), page: num(o.page) }
}

export function activateResult(v: unknown): ActivateResult {
  const o = fields(v)
  return {
    success: bool(o.success),
    message: str(o.message),
    needsPortUpdate: bool(o.needsPortUpdate),
    currentPort: num(o.currentPort),
    detectedPort: num(o.detectedPort),
  }
}

export function connectionResult(v: unknown): ConnectionResult {
  const o = fields(v)
  return { outcome: str(o.outcome), ok: bool(o.ok), message: str(o.message), detail: str(o.detail) }
}

export function instance(v: unknown): Instance {
  const o = fields(v)
  return {
    name: str(o.name),
    running: bool(o.running),
    ico: str(o.ico),
    year: str(o.year),
    port: num(o.port),
    uris: list(o.uris, str),
  }
}

export function pohodaDetectVM(v: unknown): PohodaDetectVM {
  const o = fields(v)
  return { found: bool(o.found), exePath: str(o.exePath), instances: list(o.instances, instance), error: str(o.error) }
}

export function reconcileProposal(v: unknown): ReconcileProposal {
  const o = fields(v)
  return {
    companyId: num(o.companyId),
    companyName: str(o.companyName),
    tunnelId: num(o.tunnelId),
    kind: str(o.kind),
    severity: str(o.severity),
    title: str(o.title),
    detail: str(o.detail),
    fixable: bool(o.fixable),
    mserverName: str(o.mserverName),
    proposedPort: num(o.proposedPort),
    proposedIco: str(o.proposedIco),
    currentPort: num(o.currentPort),
    currentIco: str(o.currentIco),
  }
}

export function settingsVM(v: unknown): SettingsVM {
  const o = fields(v)
  return { autostart: bool(o.autostart), saldexUrl: str(o.saldexUrl), version: str(o.version), buildDate: str(o.buildDate) }
}

export function updateInfoVM(v: unknown): UpdateInfoVM {
  const o = fields(v)
  return { status: str(o.status), updateUrl: str(o.updateUrl), version: str(o.version) }
}

export function tunnelState(v: unknown): TunnelState {
  const o = fields(v)
  return { tunnelId: num(o.tunnelId), status: str(o.status), message: str(o.message) }
}

export function noticeEvent(v: unknown): NoticeEvent {
  const o = fields(v)
  return { kind: str(o.kind), message: str(o.message) }
}
