import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { CompanyVM } from '../models'
import { useBridge } from './bridge'
import { useToasts } from './toasts'

export const useCompanies = defineStore('companies', () => {
  const bridge = useBridge()
  const toasts = useToasts()

  const companies = ref<CompanyVM[]>([])
  const loadingCompanies = ref(false)
  const loadingMoreCompanies = ref(false)
  const companiesTotal = ref(0)
  const companiesPage = ref(0)

  async function loadCompanies(): Promise<void> {
    loadingCompanies.value = true
    try {
      const page = await bridge.listCompaniesPage(1)
      companies.value = page.companies
      companiesTotal.value = page.total
      companiesPage.value = 1
    } catch (e) {
      toasts.failed(e, 'Nepodařilo se načíst firmy.')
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
      toasts.failed(e, 'Nepodařilo se načíst další firmy.')
    } finally {
      loadingMoreCompanies.value = false
    }
  }

  function clearCompanies(): void {
    companies.value = []
  }

  return {
    companies,
    loadingCompanies,
    loadingMoreCompanies,
    companiesTotal,
    companiesPage,
    loadCompanies,
    loadMoreCompanies,
    clearCompanies,
  }
})
