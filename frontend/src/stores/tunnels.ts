import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { ActivateResult, ConnectionResult, TunnelSettings, TunnelState } from '../models'
import { useBridge } from './bridge'
import { useCompanies } from './companies'
import { usePohoda } from './pohoda'
import { useToasts } from './toasts'

export interface PortMismatch {
  tunnelId: number
  currentPort: number
  detectedPort: number
}

export const useTunnels = defineStore('tunnels', () => {
  const bridge = useBridge()
  const toasts = useToasts()
  const companies = useCompanies()
  const pohoda = usePohoda()

  const busyTunnels = ref<number[]>([])
  const portMismatch = ref<PortMismatch | null>(null)

  function setBusy(tunnelId: number, on: boolean): void {
    const has = busyTunnels.value.includes(tunnelId)
    if (on && !has) busyTunnels.value.push(tunnelId)
    if (!on && has) busyTunnels.value = busyTunnels.value.filter((id) => id !== tunnelId)
  }

  function isBusy(tunnelId: number): boolean {
    return busyTunnels.value.includes(tunnelId)
  }

  function applyTunnelState(state: TunnelState): void {
    for (const c of companies.companies) {
      if (c.tunnel && c.tunnel.id === state.tunnelId) c.tunnel.localStatus = state.status
    }
    if (state.status === 'error' && state.message !== '') toasts.pushToast('error', state.message)
    else if (state.status === 'running') toasts.pushToast('success', 'Tunel byl aktivován.')
  }

  function testConnection(s: TunnelSettings): Promise<ConnectionResult> {
    return bridge.testConnection(s)
  }

  async function saveTunnel(s: TunnelSettings): Promise<boolean> {
    try {
      await bridge.saveTunnelSettings(s)
      await companies.loadCompanies()
      toasts.pushToast('success', 'Údaje propojení byly uloženy.')
      return true
    } catch (e) {
      toasts.failed(e, 'Uložení se nezdařilo.')
      return false
    }
  }

  // An activation looks for the tunnel's mServer and may start it, whatever its outcome:
  // the POHODA detection is asked again so that the cards' mServer line follows.
  async function activate(tunnelId: number): Promise<ActivateResult> {
    setBusy(tunnelId, true)
    try {
      const r = await bridge.activateTunnel(tunnelId)
      if (r.needsPortUpdate) {
        portMismatch.value = { tunnelId, currentPort: r.currentPort, detectedPort: r.detectedPort }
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
    setBusy,
    isBusy,
    applyTunnelState,
    testConnection,
    saveTunnel,
    activate,
    confirmPortUpdate,
    cancelPortMismatch,
    deactivate,
  }
})
