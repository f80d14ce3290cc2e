import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import { createPinia } from 'pinia'
import type { Component } from 'vue'
import { Bridge } from '../bridge'
import { agentKey, bridgeKey, defineAgentStore, toastUncaught, type AgentStore } from '../store'
import { FakeTransport } from './fake_transport'

// Mounts a view with a real store and bridge over a fake transport, whose answers
// arrange sets, with any store state, before the view starts.
export function mountAgent<C extends Component>(
  component: C,
  options: ComponentMountingOptions<C> = {},
  arrange: (fake: FakeTransport, store: AgentStore) => void = () => {},
) {
  const fake = new FakeTransport()
  const bridge = new Bridge(fake)
  const pinia = createPinia()
  const store = defineAgentStore(bridge)(pinia)
  arrange(fake, store)
  const wrapper = mount(component, {
    ...options,
    attachTo: document.body,
    global: {
      plugins: [pinia],
      provide: { [agentKey]: store, [bridgeKey]: bridge },
      config: { errorHandler: toastUncaught(store) },
    },
  } as ComponentMountingOptions<C>)
  return { fake, store, wrapper }
}

// Stands in for the browser's IntersectionObserver, which jsdom lacks; a test decides
// when the watched row comes into view.
export class FakeIntersectionObserver {
  static instances: FakeIntersectionObserver[] = []
  readonly observed: Element[] = []
  disconnected = false

  constructor(
    private readonly callback: IntersectionObserverCallback,
    readonly options: IntersectionObserverInit = {},
  ) {
    FakeIntersectionObserver.instances.push(this)
  }

  observe(el: Element): void {
    this.observed.push(el)
  }

  disconnect(): void {
    this.disconnected = true
  }

  intersect(isIntersecting: boolean): void {
    const entries = this.observed.map((target) => ({ target, isIntersecting }) as IntersectionObserverEntry)
    this.callback(entries, this as unknown as IntersectionObserver)
  }

  static live(): FakeIntersectionObserver[] {
    return FakeIntersectionObserver.instances.filter((o) => !o.disconnected)
  }
}
