import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import type { CompanyVM, Instance, MserverStarted, PohodaDetectVM, ReconcileProposal } from '../models'
import { useBridge } from './bridge'
import { useCompanies } from './companies'
import { useToasts } from './toasts'

// The agent's notices of an mServer's start ("Spouštím mServer „X"…", "mServer „X" se spouští…")
// hold only until POHODA lists X running.
export function mserverStartTopic(message: string): string | undefined {
  const m = /^(?:Spouštím mServer „(.*)"…|mServer „(.*)" se spouští…)$/.exec(message)
  return m ? `mserver-start:${m[1] ?? m[2]}` : undefined
}

export function proposalKey(p: Pick<ReconcileProposal, 'tunnelId' | 'kind'>): string {
  return `${p.tunnelId}:${p.kind}`
}

export const usePohoda = defineStore('pohoda', () => {
  const bridge = useBridge()
  const toasts = useToasts()
  const companies = useCompanies()

  const pohoda = ref<PohodaDetectVM | null>(null)
  const proposals = ref<ReconcileProposal[]>([])
  const pohodaLoading = ref(false)
  const applyingKey = ref<string | null>(null)

  // The company's mServer as POHODA lists it, matched by the tunnel's IČO or else the
  // company's; undefined when POHODA was not found or lists none for it.
  function instanceFor(company: CompanyVM): Instance | undefined {
    if (!pohoda.value?.found) return undefined
    const ico = company.tunnel?.ico || company.ico
    return ico === '' ? undefined : pohoda.value.instances.find((i) => i.ico !== '' && i.ico === ico)
  }

  watch(pohoda, (found) => {
    for (const i of found?.instances ?? []) if (i.running) toasts.dismissTopic(`mserver-start:${i.name}`)
  })

  // The agent only launches the instance; it tells when the instance answers, or that it will
  // not ("mserver:started", applyMserverStarted).
  async function startMserver(name: string): Promise<void> {
    try {
      await bridge.startMserver(name)
    } catch (e) {
      toasts.failed(e, 'mServer se nepodařilo spustit.')
    }
  }

  // An mServer the agent started answers now, or will not (why replaces its start notice): its
  // row and the proposals are read again, once.
  async function applyMserverStarted(started: MserverStarted): Promise<void> {
    if (!started.running && started.message !== '') {
      toasts.pushToast('error', started.message, `mserver-start:${started.name}`)
    }
    await refreshPohoda()
    await refreshProposals()
  }

  async function pickPohodaExe(): Promise<void> {
    await choosePohodaExe(() => bridge.pickPohodaExe())
  }

  // Where a front has no file dialog, the path is typed; true when it was taken.
  function setPohodaExePath(path: string): Promise<boolean> {
    return choosePohodaExe(() => bridge.setPohodaExePath(path.trim()))
  }

  async function choosePohodaExe(choose: () => Promise<PohodaDetectVM>): Promise<boolean> {
    pohodaLoading.value = true
    const before = pohoda.value
    try {
      const found = await choose()
      // A file that is no Pohoda.exe, or a dialog that cannot be shown, leaves a found POHODA
      // in place: only the refusal is news.
      if (!found.found && before?.found) {
        toasts.pushToast('error', found.error || 'Vybraný soubor nelze použít.')
        return false
      }
      pohoda.value = found
      // A cancelled dialog answers as a detection does, with the path already in use: nothing was saved.
      if (found.found && found.error === '' && found.exePath !== before?.exePath) {
        proposals.value = await bridge.reconcileCompanies()
        toasts.pushToast('success', 'Cesta k Pohoda.exe byla uložena.')
      }
      return found.found
    } catch (e) {
      toasts.failed(e, 'Výběr Pohoda.exe se nezdařil.')
      return false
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

  async function refreshProposals(): Promise<void> {
    try {
      proposals.value = await bridge.reconcileCompanies()
    } catch {
      // Background refresh: the last proposals stay on screen.
    }
  }

  async function detectAndReconcile(quiet = false): Promise<void> {
    if (!quiet) pohodaLoading.value = true
    try {
      const found = await bridge.detectPohoda()
      pohoda.value = found
      if (found.error !== '') {
        proposals.value = []
        if (!quiet) toasts.pushToast('error', found.error)
        return
      }
      proposals.value = await bridge.reconcileCompanies()
      if (!quiet && proposals.value.length === 0) toasts.pushToast('success', 'Nastavení firem odpovídá mServerům v Pohodě.')
    } catch (e) {
      if (!quiet) toasts.failed(e, 'Detekce Pohody se nezdařila.')
    } finally {
      if (!quiet) pohodaLoading.value = false
    }
  }

  async function applyProposal(p: ReconcileProposal): Promise<void> {
    applyingKey.value = proposalKey(p)
    try {
      await bridge.applyReconcileProposal(p)
      toasts.pushToast('success', 'Oprava byla uložena.')
      await companies.loadCompanies()
      proposals.value = await bridge.reconcileCompanies()
    } catch (e) {
      toasts.failed(e, 'Opravu se nepodařilo uložit.')
    } finally {
      applyingKey.value = null
    }
  }

  return {
    pohoda,
    proposals,
    pohodaLoading,
    applyingKey,
    instanceFor,
    startMserver,
    applyMserverStarted,
    pickPohodaExe,
    setPohodaExePath,
    refreshPohoda,
    detectAndReconcile,
    applyProposal,
  }
})
