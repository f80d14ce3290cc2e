import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import type { CompaniesPageVM, CompanyVM, TunnelVM } from '../models'
import { useBridge } from './bridge'
import { useToasts } from './toasts'

// Case and diacritics do not matter to a search: "novak" finds "Stavby Novák".
function folded(s: string): string {
  return s.normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase().trim()
}

export function matchesSearch(c: CompanyVM, query: string): boolean {
  const q = folded(query)
  if (q === '') return true
  return folded(c.name).includes(q) || c.ico.includes(q.replace(/\s+/g, ''))
}

export const useCompanies = defineStore('companies', () => {
  const bridge = useBridge()
  const toasts = useToasts()

  const companies = ref<CompanyVM[]>([])
  const loadingCompanies = ref(false)
  const loadingMoreCompanies = ref(false)
  const companiesTotal = ref(0)
  const companiesPage = ref(0)
  // What the user looks for among the companies, by name or IČO.
  const query = ref('')
  const visibleCompanies = computed(() => companies.value.filter((c) => matchesSearch(c, query.value)))
  // Of the loaded companies' tunnels, how many run here.
  const tunnelSummary = computed(() => {
    const withTunnel = companies.value.filter((c) => c.tunnel)
    return { active: withTunnel.filter((c) => c.tunnel?.localStatus === 'running').length, total: withTunnel.length }
  })
  const moreRemain = computed(() => companies.value.length < companiesTotal.value)

  // What the agent's events last said of a tunnel here, each field with the count of events
  // heard when it was said. A list asked for before an event was heard may be answered
  // from the agent's state before that event: the answer keeps what the later event said.
  type LocalField = 'localStatus' | 'registered'
  type Heard = { [F in LocalField]?: { value: TunnelVM[F]; at: number } }
  let eventsHeard = 0
  const heard = new Map<number, Heard>()

  function setTunnelLocal(tunnelId: number, fields: Partial<Pick<TunnelVM, LocalField>>): void {
    eventsHeard++
    const h = heard.get(tunnelId) ?? {}
    if (fields.localStatus !== undefined) h.localStatus = { value: fields.localStatus, at: eventsHeard }
    if (fields.registered !== undefined) h.registered = { value: fields.registered, at: eventsHeard }
    heard.set(tunnelId, h)
    for (const c of companies.value) if (c.tunnel && c.tunnel.id === tunnelId) Object.assign(c.tunnel, fields)
  }

  // Asks for a page of the list; its answer keeps what events heard meanwhile said.
  async function askPage(page: number): Promise<CompaniesPageVM> {
    const asked = eventsHeard
    const answer = await bridge.listCompaniesPage(page)
    for (const c of answer.companies) {
      const h = c.tunnel ? heard.get(c.tunnel.id) : undefined
      if (!c.tunnel || !h) continue
      if (h.localStatus && h.localStatus.at > asked) c.tunnel.localStatus = h.localStatus.value
      if (h.registered && h.registered.at > asked) c.tunnel.registered = h.registered.value
    }
    return answer
  }

  // A search the loaded pages do not answer asks for the next page, page by page, until one
  // does or none remain.
  watch(
    () => [query.value, visibleCompanies.value.length, loadingCompanies.value || loadingMoreCompanies.value] as const,
    ([q, shown, loading]) => {
      if (folded(q) !== '' && shown === 0 && !loading && moreRemain.value) void loadMoreCompanies()
    },
  )

  // A refused session fails every call; the page says that once, in place of the list.
  async function sessionRefused(): Promise<boolean> {
    try {
      return (await bridge.authState()).refused
    } catch {
      return false
    }
  }

  // Counts the list's loads from page 1 (and sign-outs): an answer to an earlier one, or to a
  // further page asked for before it, belongs to a list that is no longer shown.
  let listLoads = 0

  async function loadCompanies(): Promise<void> {
    const mine = ++listLoads
    loadingCompanies.value = true
    try {
      const page = await askPage(1)
      if (mine !== listLoads) return
      companies.value = page.companies
      companiesTotal.value = page.total
      companiesPage.value = 1
    } catch (e) {
      if (mine !== listLoads) return
      if (!(await sessionRefused())) toasts.failed(e, 'Nepodařilo se načíst firmy.')
    } finally {
      // The latest load says when loading ends.
      if (mine === listLoads) loadingCompanies.value = false
    }
  }

  async function loadMoreCompanies(): Promise<void> {
    if (loadingCompanies.value || loadingMoreCompanies.value) return
    if (companies.value.length >= companiesTotal.value) return
    const list = listLoads
    loadingMoreCompanies.value = true
    try {
      const page = await askPage(companiesPage.value + 1)
      if (list !== listLoads) return
      const seen = new Set(companies.value.map((c) => c.id))
      for (const c of page.companies) {
        if (seen.has(c.id)) continue
        seen.add(c.id)
        companies.value.push(c)
      }
      companiesTotal.value = page.total
      companiesPage.value = page.page
    } catch (e) {
      if (list !== listLoads) return
      if (!(await sessionRefused())) toasts.failed(e, 'Nepodařilo se načíst další firmy.')
    } finally {
      loadingMoreCompanies.value = false
    }
  }

  // Reads these tunnels again as the agent and the service see them now, leaving the rest of
  // the loaded list as it is. Quiet: nobody asked, and the next event or "Obnovit" reads again.
  async function refreshTunnels(tunnelIds: number[]): Promise<void> {
    const wanted = new Set(tunnelIds)
    const apply = (page: CompaniesPageVM) => {
      for (const fresh of page.companies) {
        const t = fresh.tunnel
        if (!t || !wanted.has(t.id)) continue
        wanted.delete(t.id)
        const held = companies.value.find((c) => c.tunnel?.id === t.id)
        if (held) held.tunnel = t
      }
    }
    try {
      // Page 1 always brings the service's fresh tunnel list; a later page uses that list.
      const first = await askPage(1)
      apply(first)
      const perPage = first.companies.length
      if (perPage === 0) return
      const pages = new Set<number>()
      for (const id of wanted) {
        const at = companies.value.findIndex((c) => c.tunnel?.id === id)
        if (at >= perPage) pages.add(Math.floor(at / perPage) + 1)
      }
      for (const p of pages) apply(await askPage(p))
    } catch {
      // Left as it was.
    }
  }

  function clearCompanies(): void {
    listLoads++
    loadingCompanies.value = false
    companies.value = []
    companiesTotal.value = 0
    companiesPage.value = 0
    heard.clear()
  }

  return {
    companies,
    query,
    visibleCompanies,
    tunnelSummary,
    moreRemain,
    loadingCompanies,
    loadingMoreCompanies,
    companiesTotal,
    companiesPage,
    loadCompanies,
    loadMoreCompanies,
    refreshTunnels,
    clearCompanies,
    setTunnelLocal,
  }
})
