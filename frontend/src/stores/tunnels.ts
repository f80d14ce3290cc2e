import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { ActivateResult, ConnectionResult, TunnelAttempt, TunnelRegistered, TunnelSettings, TunnelState } from '../models'
import { useBridge } from './bridge'
import { useCompanies } from './companies'
import { usePohoda } from './pohoda'
import { errorText, useToasts } from './toasts'
import { refusalAtField, type FieldErrors } from '../tunnel_fields'

export interface PortMismatch {
  tunnelId: number
  currentPort: number
  detectedPort: number
}

// A tunnel's last failure, kept on its card after the toast has gone, until the user acts.
export interface TunnelFailure {
  message: string
  at: Date
}

// How long after a tunnel runs or logs in again the page reads the service's "online": the
// service learns of the tunnel from its frp server, a moment later.
export const onlineRereadDelayMs = 4000

export const useTunnels = defineStore('tunnels', () => {
  const bridge = useBridge()
  const toasts = useToasts()
  const companies = useCompanies()
  const pohoda = usePohoda()

  const busyTunnels = ref<number[]>([])
  const portMismatch = ref<PortMismatch | null>(null)
  const failures = ref<Record<number, TunnelFailure>>({})

  function failureOf(tunnelId: number): TunnelFailure | undefined {
    return failures.value[tunnelId]
  }

  function forgetFailure(tunnelId: number): void {
    delete failures.value[tunnelId]
  }

  const rereadDue = new Set<number>()
  let rereadTimer: ReturnType<typeof setTimeout> | undefined

  // One re-read for every tunnel that asked within the delay.
  function rereadOnlineSoon(tunnelId: number): void {
    rereadDue.add(tunnelId)
    if (rereadTimer !== undefined) return
    rereadTimer = setTimeout(() => {
      rereadTimer = undefined
      const ids = [...rereadDue]
      rereadDue.clear()
      void companies.refreshTunnels(ids)
    }, onlineRereadDelayMs)
  }

  function setLastError(tunnelId: number, message: string, at: string): boolean {
    let wasFailing = false
    for (const c of companies.companies) {
      if (!c.tunnel || c.tunnel.id !== tunnelId) continue
      wasFailing = c.tunnel.lastError !== ''
      c.tunnel.lastError = message
      c.tunnel.lastErrorAt = at
    }
    return wasFailing
  }

  // The client's attempts: a failure stays on the card until one succeeds. A login, and the
  // first failure after one, change what the service says of the tunnel: read it again.
  function applyTunnelAttempt(a: TunnelAttempt): void {
    const wasFailing = setLastError(a.tunnelId, a.ok ? '' : a.message, a.ok ? '' : a.at)
    if (a.ok || !wasFailing) rereadOnlineSoon(a.tunnelId)
  }

  // The frp server serves the tunnel's proxies, or no longer does: the card's "Aktivní" follows.
  function applyTunnelRegistered(r: TunnelRegistered): void {
    companies.setTunnelLocal(r.tunnelId, { registered: r.registered })
  }

  function setBusy(tunnelId: number, on: boolean): void {
    const has = busyTunnels.value.includes(tunnelId)
    if (on && !has) busyTunnels.value.push(tunnelId)
    if (!on && has) busyTunnels.value = busyTunnels.value.filter((id) => id !== tunnelId)
  }

  function isBusy(tunnelId: number): boolean {
    return busyTunnels.value.includes(tunnelId)
  }

  function applyTunnelState(state: TunnelState): void {
    // Every state is a client starting or ended: none of its proxies is served yet, or any more.
    companies.setTunnelLocal(state.tunnelId, { localStatus: state.status, registered: false })
    // A client that starts afresh or has ended tries nothing: its attempts are past.
    if (state.status === 'starting' || state.status === 'stopped') setLastError(state.tunnelId, '', '')
    if (state.status === 'error' && state.message !== '') {
      // The toast goes after a few seconds and the user may be looking elsewhere: it names the company.
      const name = companies.companies.find((c) => c.tunnel?.id === state.tunnelId)?.name
      toasts.pushToast('error', name ? `${name}: ${state.message}` : state.message)
      failures.value[state.tunnelId] = { message: state.message, at: new Date() }
    } else if (state.status === 'running') {
      forgetFailure(state.tunnelId)
      toasts.pushToast('success', 'Tunel byl aktivován.')
      // "Running" is started, maybe still connecting: the "Online" pill is read again.
      rereadOnlineSoon(state.tunnelId)
    }
    // A running tunnel has its mServer up, also one restored at start that nobody watched; a
    // failed one may have failed because its mServer ended: the cards' mServer line follows.
    if (state.status === 'running' || state.status === 'error') void pohoda.refreshPohoda()
  }

  // The test may start the tunnel's mServer: the cards' mServer line follows.
  async function testConnection(s: TunnelSettings): Promise<ConnectionResult> {
    try {
      return await bridge.testConnection(s)
    } finally {
      void pohoda.refreshPohoda()
    }
  }

  // true when saved; a refusal that names a field comes back for that field, any other is a toast.
  async function saveTunnel(s: TunnelSettings): Promise<true | FieldErrors | false> {
    try {
      await bridge.saveTunnelSettings(s)
      await companies.loadCompanies()
      toasts.pushToast('success', 'Údaje propojení byly uloženy.')
      return true
    } catch (e) {
      const atField = refusalAtField(errorText(e, ''))
      if (atField) return atField
      toasts.failed(e, 'Uložení se nezdařilo.')
      return false
    }
  }

  // An activation looks for the tunnel's mServer and may start it, whatever its outcome:
  // the POHODA detection is asked again so that the cards' mServer line follows.
  async function activate(tunnelId: number): Promise<ActivateResult> {
    forgetFailure(tunnelId)
    setBusy(tunnelId, true)
    try {
      const r = await bridge.activateTunnel(tunnelId)
      // A tunnel without a port whose mServer POHODA lists is offered that port, as a port
      // that differs is: one offer for one problem.
      const company = companies.companies.find((c) => c.tunnel?.id === tunnelId)
      const noPort = !r.success && r.message.startsWith('Není nastavený port mServeru') && !company?.tunnel?.mserverLocalPort
      const found = company && noPort ? pohoda.instanceFor(company) : undefined
      if (r.needsPortUpdate) {
        portMismatch.value = { tunnelId, currentPort: r.currentPort, detectedPort: r.detectedPort }
      } else if (found && found.port > 0) {
        portMismatch.value = { tunnelId, currentPort: 0, detectedPort: found.port }
      } else if (!r.success && r.message !== '') {
        toasts.pushToast('error', r.message)
      }
      return r
    } catch (e) {
      toasts.failed(e, 'Aktivace propojení se nezdařila.')
      return { success: false, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 }
    } finally {
      setBusy(tunnelId, false)
      void pohoda.refreshPohoda()
    }
  }

  async function confirmPortUpdate(): Promise<void> {
    const pending = portMismatch.value
    if (!pending) return
    portMismatch.value = null
    setBusy(pending.tunnelId, true)
    try {
      const r = await bridge.activateTunnelWithPort(pending.tunnelId, pending.detectedPort)
      if (!r.success && r.message !== '') toasts.pushToast('error', r.message)
      await companies.loadCompanies()
    } catch (e) {
      toasts.failed(e, 'Aktivace se nezdařila.')
    } finally {
      setBusy(pending.tunnelId, false)
      void pohoda.refreshPohoda()
    }
  }

  function cancelPortMismatch(): void {
    portMismatch.value = null
  }

  async function deactivate(tunnelId: number): Promise<void> {
    forgetFailure(tunnelId)
    setBusy(tunnelId, true)
    try {
      await bridge.deactivateTunnel(tunnelId)
      toasts.pushToast('info', 'Tunel byl deaktivován.')
    } catch (e) {
      toasts.failed(e, 'Nepodařilo se deaktivovat tunel.')
    } finally {
      setBusy(tunnelId, false)
    }
  }

  return {
    busyTunnels,
    portMismatch,
    failures,
    failureOf,
    setBusy,
    isBusy,
    applyTunnelState,
    applyTunnelAttempt,
    applyTunnelRegistered,
    testConnection,
    saveTunnel,
    activate,
    confirmPortUpdate,
    cancelPortMismatch,
    deactivate,
  }
})
