import { createPinia, getActivePinia, type Pinia } from 'pinia'
import type { Bridge } from '../bridge'

// Each Pinia carries the bridge its stores talk through: the application makes one in
// main.ts and every test its own over a fake transport, so that stores never share one.
const bridges = new WeakMap<Pinia, Bridge>()

export function createAgentPinia(bridge: Bridge): Pinia {
  const pinia = createPinia()
  bridges.set(pinia, bridge)
  return pinia
}

// For the stores' setup only, where the Pinia being set up is the active one.
export function useBridge(): Bridge {
  const pinia = getActivePinia()
  const bridge = pinia && bridges.get(pinia)
  if (!bridge) throw new Error('the stores have no bridge: make their Pinia with createAgentPinia')
  return bridge
}
