import { setActivePinia, type Pinia } from 'pinia'
import { Bridge } from '../bridge'
import { useApp } from '../stores/app'
import { createAgentPinia } from '../stores/bridge'
import { useDiagnostics } from '../stores/diagnostics'
import { useCompanies } from '../stores/companies'
import { usePohoda } from '../stores/pohoda'
import { useSession } from '../stores/session'
import { useSettings } from '../stores/settings'
import { useToasts } from '../stores/toasts'
import { useTunnels } from '../stores/tunnels'
import { FakeTransport } from './fake_transport'

const stores = [useSession, useCompanies, useTunnels, usePohoda, useSettings, useApp, useToasts, useDiagnostics] as const

type Members<S> = Omit<S, `$${string}` | `_${string}`>
type Each<T extends readonly unknown[]> = T extends readonly [infer F, ...infer R]
  ? (F extends () => infer S ? Members<S> : never) & Each<R>
  : unknown

// Every store's state and actions under their own names, so that a test arranges and reads
// what it needs without caring which store holds it. Reads and writes go to the owning store.
export type AgentStores = Each<typeof stores>

export function agentStores(pinia: Pinia): AgentStores {
  const owner = new Map<string, Record<string, unknown>>()
  for (const use of stores) {
    const store = use(pinia) as unknown as Record<string, unknown>
    for (const key of Object.keys(store)) {
      if (key.startsWith('$') || key.startsWith('_')) continue
      if (owner.has(key)) throw new Error(`two stores hold "${key}"`)
      owner.set(key, store)
    }
  }
  const find = (key: string | symbol) => {
    const store = typeof key === 'string' ? owner.get(key) : undefined
    if (!store) throw new Error(`no store holds "${String(key)}"`)
    return store
  }
  return new Proxy({} as AgentStores, {
    // An action runs on its own store, not on this stand-in.
    get: (_, key) => {
      const store = find(key)
      const value = store[key as string]
      return typeof value === 'function' ? value.bind(store) : value
    },
    set: (_, key, value) => {
      find(key)[key as string] = value
      return true
    },
  })
}

// The stores over a fake transport, their Pinia made active as the application's would be.
export function fakeAgent() {
  const fake = new FakeTransport()
  const pinia = createAgentPinia(new Bridge(fake))
  setActivePinia(pinia)
  return { fake, pinia, store: agentStores(pinia) }
}
