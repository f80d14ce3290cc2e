import type { EventSink, Transport } from '../bridge'

export interface Call {
  method: string
  args: unknown[]
}

type Answer = (...args: any[]) => unknown

// Stands in for the agent's shell: answers calls from a table (a thrown value or a
// rejected promise becomes the call's failure) and delivers events on demand.
export class FakeTransport implements Transport {
  kind: 'window' | 'browser' = 'window'
  readonly calls: Call[] = []
  private readonly answers = new Map<string, Answer>()
  private sink: EventSink = () => {}

  answer(method: string, fn: Answer): this {
    this.answers.set(method, fn)
    return this
  }

  call(method: string, args: unknown[]): Promise<unknown> {
    this.calls.push({ method, args })
    const fn = this.answers.get(method)
    if (!fn) return Promise.reject(new Error(`unexpected call ${method}`))
    return Promise.resolve().then(() => fn(...args))
  }

  listen(sink: EventSink): Promise<void> {
    this.sink = sink
    return Promise.resolve()
  }

  emit(event: string, payload: unknown): void {
    this.sink(event, payload)
  }

  methods(): string[] {
    return this.calls.map((c) => c.method)
  }
}

export interface Deferred<T> {
  promise: Promise<T>
  resolve(v: T): void
  reject(e: unknown): void
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

// Lets every promise chain that is already settled run to its end.
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve()
}
