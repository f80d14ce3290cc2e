import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { copyText } from '../clipboard'
import type { DiagnosticStatus, DiagnosticStep, DiagnosticsReport, DiagnosticsStarted, DiagnosticsStepEvent } from '../models'
import { useBridge } from './bridge'
import { errorText, useToasts } from './toasts'

// A row of the checklist: a step of the plan, 'pending' until its result comes.
export type CheckStatus = DiagnosticStatus | 'pending'
export interface CheckRow extends Omit<DiagnosticStep, 'status'> {
  status: CheckStatus
}

export interface CheckGroup {
  name: string
  rows: CheckRow[]
}

const planned = (s: { id: string; group: string; title: string }): CheckRow => ({
  ...s,
  status: 'pending',
  durationMs: 0,
  detail: '',
  advice: '',
})

// The checks the user runs from the "Diagnostika" view, the report for support and the
// log folder. Only the run this page waits for fills the list: the first one heard of while it
// waits; events of another run (another page's) are left alone.
export const useDiagnostics = defineStore('diagnostics', () => {
  const bridge = useBridge()
  const toasts = useToasts()

  const checks = ref<CheckRow[]>([])
  const checksRunning = ref(false)
  // The run whose events fill the list; null until its plan arrives.
  const checksRunId = ref<number | null>(null)
  const checksReport = ref<DiagnosticsReport | null>(null)
  // Why the last run gave no answer ('' when it did).
  const checksError = ref('')
  const copyingReport = ref(false)
  // The report for support when it could not be copied: the page shows it to copy by hand.
  const manualReport = ref('')

  const checkGroups = computed<CheckGroup[]>(() => {
    const groups: CheckGroup[] = []
    for (const row of checks.value) {
      let group = groups.find((g) => g.name === row.group)
      if (!group) groups.push((group = { name: row.group, rows: [] }))
      group.rows.push(row)
    }
    return groups
  })
  // Warnings count too: "Vše v pořádku" beside one would not be true.
  const problemCount = computed(() => checks.value.filter((r) => r.status === 'failed' || r.status === 'warning').length)
  const checksDone = computed(() => checks.value.filter((r) => r.status !== 'pending').length)

  let listening = false
  function listen(): void {
    if (listening) return
    listening = true
    bridge.onDiagnosticsStarted(applyStarted)
    bridge.onDiagnosticsStep(applyStep)
  }

  function applyStarted(e: DiagnosticsStarted): void {
    if (!checksRunning.value || checksRunId.value !== null) return
    checksRunId.value = e.runId
    checks.value = e.steps.map(planned)
  }

  // The agent lets a call made while a run goes on share that run, whose plan went out before
  // the call: its steps then come without one, and take their place as they finish.
  function applyStep(e: DiagnosticsStepEvent): void {
    if (!checksRunning.value) return
    checksRunId.value ??= e.runId
    if (e.runId !== checksRunId.value) return
    const at = checks.value.findIndex((r) => r.id === e.step.id)
    if (at >= 0) checks.value[at] = e.step
    else checks.value.push(e.step)
  }

  async function runChecks(): Promise<void> {
    if (checksRunning.value) return
    listen()
    checksRunning.value = true
    checksRunId.value = null
    checksError.value = ''
    checks.value = []
    try {
      // The plan comes as an event: the page listens before it asks.
      await bridge.subscribed()
      const report = await bridge.runDiagnostics()
      checksReport.value = report
      checksRunId.value = report.runId
      checks.value = report.steps
    } catch (e) {
      checksError.value = errorText(e, 'Kontrolu se nepodařilo dokončit.')
    } finally {
      checksRunning.value = false
    }
  }

  async function copySupportReport(): Promise<void> {
    if (copyingReport.value) return
    copyingReport.value = true
    manualReport.value = ''
    try {
      let text: string
      try {
        text = await bridge.supportReport()
      } catch (e) {
        toasts.failed(e, 'Zprávu pro podporu se nepodařilo připravit.')
        return
      }
      if (await copyText(text)) toasts.pushToast('success', 'Zpráva zkopírována.')
      else manualReport.value = text
    } finally {
      copyingReport.value = false
    }
  }

  function closeManualReport(): void {
    manualReport.value = ''
  }

  async function openLogFolder(): Promise<void> {
    try {
      await bridge.openLogFolder()
    } catch (e) {
      toasts.failed(e, 'Složku s logy se nepodařilo otevřít.')
    }
  }

  return {
    checks,
    checksRunning,
    checksRunId,
    checksReport,
    checksError,
    copyingReport,
    manualReport,
    checkGroups,
    problemCount,
    checksDone,
    runChecks,
    copySupportReport,
    closeManualReport,
    openLogFolder,
  }
})
