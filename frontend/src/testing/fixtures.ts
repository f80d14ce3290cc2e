// Answers shaped as the agent sends them: empty optional keys left out, lists possibly null.

// A running tunnel is registered unless told otherwise, as the agent's list mostly finds it.
export function rawCompany(id: number, tunnelId?: number, localStatus = 'stopped', registered = localStatus === 'running') {
  return {
    id,
    name: `Firma ${id}`,
    ico: `${10000000 + id}`,
    address: 'Dlouhá 1, Praha',
    hasTunnel: tunnelId !== undefined,
    accountingType: tunnelId !== undefined ? 'PohodaTunnel' : 'Pohoda',
    tunnel:
      tunnelId === undefined
        ? null
        : { id: tunnelId, username: 'admin', ico: '', mserverLocalPort: 444, online: false, serverStatus: '', localStatus, registered },
  }
}

export function rawPage(page: number, total: number, companies: unknown[]) {
  return { companies, total, page }
}

export function rawProposal(tunnelId: number, kind: string, fixable: boolean) {
  return {
    companyId: tunnelId * 10,
    companyName: `Firma ${tunnelId}`,
    tunnelId,
    kind,
    severity: fixable ? 'fix' : 'warn',
    title: fixable ? 'Port mServeru neodpovídá' : 'mServer není spuštěný',
    detail: 'podrobnosti',
    fixable,
    mserverName: 'Firma_2026',
    ...(fixable ? { currentPort: 444, proposedPort: 5336 } : {}),
  }
}

export const rawDetectFound = {
  found: true,
  exePath: 'C:\\Program Files (x86)\\STORMWARE\\POHODA\\Pohoda.exe',
  instances: [{ name: 'Firma_2026', running: true, ico: '10000001', year: '2026', port: 5336, uris: null }],
}

// A run of the checks as the agent reports it: its plan (every step, in order) and each
// step's result, with empty texts left out as the agent leaves them out.
export const rawPlan = [
  { id: 'service.dns', group: 'Služba Saldex', title: 'Překlad adresy api.saldex.cz' },
  { id: 'service.tls', group: 'Služba Saldex', title: 'Zabezpečené spojení (TLS)' },
  { id: 'session.token', group: 'Přihlášení', title: 'Přístupový token' },
  { id: 'tunnel.101.login', group: 'Tunel: Pekárna Alfa', title: 'Přihlášení k frp serveru' },
]

export function rawStep(id: string, status: string, extra: { detail?: string; advice?: string } = {}) {
  const plan = rawPlan.find((s) => s.id === id) ?? { id, group: 'Síť', title: id }
  const failing = status === 'failed' || status === 'warning'
  return {
    ...plan,
    status,
    durationMs: 85,
    ...(failing ? { detail: `${id}: nalezeno`, advice: `${id}: co dělat.` } : {}),
    ...extra,
  }
}

export function rawReport(runId: number, statuses: string[]) {
  const steps = rawPlan.map((s, i) => rawStep(s.id, statuses[i] ?? 'ok'))
  return { runId, startedAt: '2026-12-17T17:10:00.000Z', durationMs: 3210, ok: !statuses.includes('failed'), steps }
}
