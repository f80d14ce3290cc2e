import { defineStore } from 'pinia'
import { inject, ref, type InjectionKey } from 'vue'
import type { Bridge } from './bridge'
import type {
  ActivateResult,
  CompanyVM,
  ConnectionResult,
  PohodaDetectVM,
  ReconcileProposal,
  SettingsVM,
  TunnelSettings,
  TunnelState,
  UpdateInfoVM,
} from './models'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
}

export interface PortMismatch {
  tunnelId: number
  currentPort: number
  detectedPort: number
}

const toastLifetimeMs = 6000
// An mServer takes some seconds to come up after its start; the agent gives it 30.
const startPollMs = 1000
const startPolls = 30

export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'object' && err !== null && 'message' in err) {
    const message = (err as { message: unknown }).message
    if (typeof message === 'string' && message !== '') return message
  }
  if (typeof err === 'string' && err !== '') return err
  return fallback
}

export function toastKind(kind: string): ToastKind {
  return kind === 'success' || kind === 'error' ? kind : 'info'
}

export function proposalKey(p: Pick<ReconcileProposal, 'tunnelId' | 'kind'>): string {
  return `${p.tunnelId}:${p.kind}`
}

// The store is bound to a bridge when it is defined, so that tests can hand it a fake
// transport; the application defines it once in main.ts.
export function defineAgentStore(bridge: Bridge) {
  return defineStore('agent', () => {
    const ready = ref(false)
    const authenticated = ref(false)
    const loggingIn = ref(false)
    const loadingCompanies = ref(false)
    const loadingMoreCompanies = ref(false)
    const companiesTotal = ref(0)
    const companiesPage = ref(0)
    const companies = ref<CompanyVM[]>([])
    const busyTunnels = ref<number[]>([])
    const settings = ref<SettingsVM | null>(null)
    const toasts = ref<Toast[]>([])
    const pohoda = ref<PohodaDetectVM | null>(null)
    const proposals = ref<ReconcileProposal[]>([])
    const pohodaLoading = ref(false)
    const applyingKey = ref<string | null>(null)
    const portMismatch = ref<PortMismatch | null>(null)
    const update = ref<UpdateInfoVM | null>(null)

    let lastToastId = 0

    function pushToast(kind: ToastKind, message: string): number {
      const id = ++lastToastId
      toasts.value.push({ id, kind, message })
      setTimeout(() => dismissToast(id), toastLifetimeMs)
      return id
    }

    function dismissToast(id: number): void {
      toasts.value = toasts.value.filter((t) => t.id !== id)
    }

    function failed(err: unknown, fallback: string): void {
      pushToast('error', errorText(err, fallback))
    }

    function setBusy(tunnelId: number, on: boolean): void {
      const has = busyTunnels.value.includes(tunnelId)
      if (on && !has) busyTunnels.value.push(tunnelId)
      if (!on && has) busyTunnels.value = busyTunnels.value.filter((id) => id !== tunnelId)
    }

    function isBusy(tunnelId: number): boolean {
      return busyTunnels.value.includes(tunnelId)
    }

    async function init(): Promise<void> {
      bridge.onAuthChanged((on) => {
        authenticated.value = on
        if (on) {
          void loadCompanies()
          void detectAndReconcile(true)
        } else {
          companies.value = []
        }
      })
      bridge.onTunnelState(applyTunnelState)
      bridge.onNotice((n) => pushToast(toastKind(n.kind), n.message))
      void checkForUpdate()
      try {
        authenticated.value = await bridge.isAuthenticated()
        if (authenticated.value) {
          await loadCompanies()
          void detectAndReconcile(true)
        }
      } catch {
        // Not knowing the session is the same as being signed out: the sign-in view shows.
      } finally {
        ready.value = true
      }
    }

    function applyTunnelState(state: TunnelState): void {
      for (const c of companies.value) {
        if (c.tunnel && c.tunnel.id === state.tunnelId) c.tunnel.localStatus = state.status
      }
      if (state.status === 'error' && state.message !== '') pushToast('error', state.message)
      else if (state.status === 'running') pushToast('success', 'Tunel byl aktivován.')
    }

    async function login(username: string, password: string): Promise<void> {
      loggingIn.value = true
      try {
        await bridge.loginWithPassword(username, password)
        authenticated.value = await bridge.isAuthenticated()
        if (authenticated.value) await loadCompanies()
      } catch (e) {
        failed(e, 'Přihlášení se nezdařilo. Zkontrolujte uživatelské jméno a heslo.')
      } finally {
        loggingIn.value = false
      }
    }

    async function logout(): Promise<void> {
      await bridge.logout()
      authenticated.value = false
      companies.value = []
    }

    async function loadCompanies(): Promise<void> {
      loadingCompanies.value = true
      try {
        const page = await bridge.listCompaniesPage(1)
        companies.value = page.companies
        companiesTotal.value = page.total
        companiesPage.value = 1
      } catch (e) {
        failed(e, 'Nepodařilo se načíst firmy.')
      } finally {
        loadingCompanies.value = false
      }
    }

    async function loadMoreCompanies(): Promise<void> {
      if (loadingCompanies.value || loadingMoreCompanies.value) return
      if (companies.value.length >= companiesTotal.value) return
      loadingMoreCompanies.value = true
      try {
        const page = await bridge.listCompaniesPage(companiesPage.value + 1)
        const seen = new Set(companies.value.map((c) => c.id))
        for (const c of page.companies) {
          if (seen.has(c.id)) continue
          seen.add(c.id)
          companies.value.push(c)
        }
        companiesTotal.value = page.total
        companiesPage.value = page.page
      } catch (e) {
        failed(e, 'Nepodařilo se načíst další firmy.')
      } finally {
        loadingMoreCompanies.value = false
      }
    }

    function testConnection(s: TunnelSettings): Promise<ConnectionResult> {
      return bridge.testConnection(s)
    }

    async function saveTunnel(s: TunnelSettings): Promise<boolean> {
      try {
        await bridge.saveTunnelSettings(s)
        await loadCompanies()
        pushToast('success', 'Údaje propojení byly uloženy.')
        return true
      } catch (e) {
        failed(e, 'Uložení se nezdařilo.')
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
          pushToast('error', r.message)
        }
        return r
      } catch (e) {
        failed(e, 'Aktivace propojení se nezdařila.')
        return { success: false, message: '', needsPortUpdate: false, currentPort: 0, detectedPort: 0 }
      } finally {
        setBusy(tunnelId, false)
        void refreshPohoda()
      }
    }

    async function confirmPortUpdate(): Promise<void> {
      const pending = portMismatch.value
      if (!pending) return
      portMismatch.value = null
      setBusy(pending.tunnelId, true)
      try {
        const r = await bridge.activateTunnelWithPort(pending.tunnelId, pending.detectedPort)
        if (!r.success && r.message !== '') pushToast('error', r.message)
        await loadCompanies()
      } catch (e) {
        failed(e, 'Aktivace se nezdařila.')
      } finally {
        setBusy(pending.tunnelId, false)
        void refreshPohoda()
      }
    }

    function cancelPortMismatch(): void {
      portMismatch.value = null
    }

    async function checkForUpdate(): Promise<void> {
      try {
        const info = await bridge.checkForUpdate()
        if (info.status === 'update_required' || info.status === 'update_available') update.value = info
      } catch {
        // An unanswered check means that no update is offered.
      }
    }

    async function doUpdate(): Promise<void> {
      const offered = update.value
      if (!offered) return
      await bridge.openUpdateURL(offered.updateUrl)
      if (offered.status === 'update_required') await bridge.quitApp()
      else update.value = null
    }

    function dismissUpdate(): void {
      update.value = null
    }

    function quitApp(): Promise<void> {
      return bridge.quitApp()
    }

    // The agent only launches the instance; its row says "běží" once a detection sees it up.
    async function startMserver(name: string): Promise<void> {
      try {
        await bridge.startMserver(name)
      } catch (e) {
        failed(e, 'mServer se nepodařilo spustit.')
        return
      }
      for (let polls = 0; ; polls++) {
        await refreshPohoda()
        const instance = pohoda.value?.instances.find((i) => i.name === name)
        if (!instance || instance.running || polls === startPolls) return
        await new Promise((wake) => setTimeout(wake, startPollMs))
      }
    }

    async function pickPohodaExe(): Promise<void> {
      pohodaLoading.value = true
      try {
        const found = await bridge.pickPohodaExe()
        pohoda.value = found
        if (found.found && found.error === '') {
          proposals.value = await bridge.reconcileCompanies()
          pushToast('success', 'Cesta k Pohoda.exe byla uložena.')
        }
      } catch (e) {
        failed(e, 'Výběr Pohoda.exe se nezdařil.')
      } finally {
        pohodaLoading.value = false
      }
    }

    async function refreshPohoda(): Promise<void> {
      try {
        pohoda.value = await bridge.detectPohoda()
      } catch {
        // Background refresh: the last detection stays on screen.
      }
    }

    async function deactivate(tunnelId: number): Promise<void> {
      setBusy(tunnelId, true)
      try {
        await bridge.deactivateTunnel(tunnelId)
        pushToast('info', 'Tunel byl deaktivován.')
      } catch (e) {
        failed(e, 'Nepodařilo se deaktivovat tunel.')
      } finally {
        setBusy(tunnelId, false)
      }
    }

    async function loadSettings(): Promise<void> {
      try {
        settings.value = await bridge.getSettings()
      } catch (e) {
        failed(e, 'Nepodařilo se načíst nastavení.')
      }
    }

    async function setAutostart(on: boolean): Promise<void> {
      try {
        await bridge.setAutostart(on)
        if (settings.value) settings.value.autostart = on
      } catch (e) {
        failed(e, 'Nepodařilo se změnit automatické spuštění.')
        await loadSettings()
      }
    }

    async function detectAndReconcile(quiet = false): Promise<void> {
      if (!quiet) pohodaLoading.value = true
      try {
        const found = await bridge.detectPohoda()
        pohoda.value = found
        if (found.error !== '') {
          proposals.value = []
          if (!quiet) pushToast('error', found.error)
          return
        }
        proposals.value = await bridge.reconcileCompanies()
        if (!quiet && proposals.value.length === 0) pushToast('success', 'Nastavení firem odpovídá mServerům v Pohodě.')
      } catch (e) {
        if (!quiet) failed(e, 'Detekce Pohody se nezdařila.')
      } finally {
        if (!quiet) pohodaLoading.value = false
      }
    }

    async function applyProposal(p: ReconcileProposal): Promise<void> {
      applyingKey.value = proposalKey(p)
      try {
        await bridge.applyReconcileProposal(p)
        pushToast('success', 'Oprava byla uložena.')
        await loadCompanies()
        proposals.value = await bridge.reconcileCompanies()
      } catch (e) {
        failed(e, 'Opravu se nepodařilo uložit.')
      } finally {
        applyingKey.value = null
      }
    }

    return {
      ready,
      authenticated,
      loggingIn,
      loadingCompanies,
      loadingMoreCompanies,
      companiesTotal,
      companiesPage,
      companies,
      busyTunnels,
      settings,
      toasts,
      pohoda,
      proposals,
      pohodaLoading,
      applyingKey,
      portMismatch,
      update,
      init,
      applyTunnelState,
      login,
      logout,
      loadCompanies,
      loadMoreCompanies,
      testConnection,
      saveTunnel,
      activate,
      confirmPortUpdate,
      cancelPortMismatch,
      checkForUpdate,
      doUpdate,
      dismissUpdate,
      quitApp,
      startMserver,
      pickPohodaExe,
      refreshPohoda,
      deactivate,
      loadSettings,
      setAutostart,
      detectAndReconcile,
      applyProposal,
      setBusy,
      isBusy,
      pushToast,
      dismissToast,
    }
  })
}

export type AgentStore = ReturnType<ReturnType<typeof defineAgentStore>>

// The application's error handler: actions that pass a failure on to the view (sign-out,
// the update notice) still end in an error toast.
export function toastUncaught(store: AgentStore): (err: unknown) => void {
  return (err) => {
    store.pushToast('error', errorText(err, 'Akce se nezdařila.'))
  }
}

// The views reach the store and, for their three direct calls, the bridge through these.
export const agentKey: InjectionKey<AgentStore> = Symbol('agent')
export const bridgeKey: InjectionKey<Bridge> = Symbol('bridge')

export function useAgent(): AgentStore {
  const store = inject(agentKey)
  if (!store) throw new Error('agent store is not provided')
  return store
}

export function useBridge(): Bridge {
  const bridge = inject(bridgeKey)
  if (!bridge) throw new Error('bridge is not provided')
  return bridge
}
