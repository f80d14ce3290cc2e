import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import type { Component } from 'vue'
import { Bridge } from '../bridge'
import { createAgentPinia } from '../stores/bridge'
import { toastUncaught, useToasts } from '../stores/toasts'
import { FakeTransport } from './fake_transport'
import { agentStores, type AgentStores } from './stores'

// Mounts a view with the real stores and bridge over a fake transport, made as main.ts
// makes them; arrange sets the transport's answers and any store state before the view starts.
export function mountAgent<C extends Component>(
  component: C,
  options: ComponentMountingOptions<C> = {},
  arrange: (fake: FakeTransport, store: AgentStores) => void = () => {},
) {
  const fake = new FakeTransport()
  const pinia = createAgentPinia(new Bridge(fake))
  const store = agentStores(pinia)
  arrange(fake, store)
  const wrapper = mount(component, {
    ...options,
    attachTo: document.body,
    global: {
      plugins: [pinia],
      config: { errorHandler: toastUncaught(useToasts(pinia)) },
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
