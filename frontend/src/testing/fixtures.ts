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
