// @vitest-environment node
import { EventSource } from 'eventsource'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterEach, describe, expect, it } from 'vitest'
import { Bridge, httpTransport, tokenHeader, unreachableText } from './bridge'

// A small agent front on 127.0.0.1 that keeps what it was sent.
interface Seen {
  method: string
  url: string
  token: string | undefined
  body: unknown
}

let server: Server | undefined

async function serve(handle: (req: IncomingMessage, body: unknown, res: ServerResponse) => void) {
  const seen: Seen[] = []
  server = createServer((req, res) => {
    let text = ''
    req.on('data', (c: Buffer) => (text += c.toString('utf8')))
    req.on('end', () => {
      const body = text ? JSON.parse(text) : undefined
      seen.push({ method: req.method ?? '', url: req.url ?? '', token: req.headers[tokenHeader.toLowerCase()] as string, body })
      handle(req, body, res)
    })
  })
  await new Promise<void>((r) => server!.listen(0, '127.0.0.1', r))
  const { port } = server.address() as AddressInfo
  return { seen, base: `http://127.0.0.1:${port}` }
}

afterEach(async () => {
  for (const s of sources.splice(0)) s.close()
  const running = server
  server = undefined
  if (!running) return
  running.closeAllConnections()
  await new Promise((r) => running.close(r))
})

// Every event stream a test opens is closed after it, so none reconnects to a later server.
const sources: EventSource[] = []
class ClosingEventSource extends EventSource {
  constructor(url: string) {
    super(url)
    sources.push(this)
  }
}
const deps = { fetch: globalThis.fetch, EventSource: ClosingEventSource }

function json(res: ServerResponse, status: number, value: unknown) {
  res.writeHead(status, { 'Content-Type': 'application/json' })
  res.end(JSON.stringify(value))
}

describe('browser transport', () => {
  it('posts the call beside the page with the page token', async () => {
    const { seen, base } = await serve((_, __, res) => json(res, 200, { result: { companies: null, total: 3, page: 1 } }))
    const bridge = new Bridge(httpTransport(`${base}/ui/index.html?token=s3cr%C3%A9t`, deps))
    expect(await bridge.listCompaniesPage(1)).toEqual({ companies: [], total: 3, page: 1 })
    expect(seen).toEqual([{ method: 'POST', url: '/ui/api/call', token: 's3crét', body: { method: 'listCompaniesPage', args: [1] } }])
  })

  it.each([
    { name: 'an error answer', status: 200, body: { error: 'Služba Saldex neodpovídá.' }, text: 'Služba Saldex neodpovídá.' },
    { name: 'an error answer without text', status: 200, body: { error: null }, text: /^$/ },
    { name: 'a refused token', status: 403, body: undefined, text: 'Aplikace Saldex Agent odmítla požadavek (HTTP 403).' },
    { name: 'an answer with neither key', status: 200, body: {}, text: 'Aplikace Saldex Agent odmítla požadavek (HTTP 200).' },
    { name: 'an error status with an error body', status: 500, body: { error: 'x' }, text: 'Aplikace Saldex Agent odmítla požadavek (HTTP 500).' },
  ])('fails the call on $name', async ({ status, body, text }) => {
    const { base } = await serve((_, __, res) => (body === undefined ? (res.writeHead(status), res.end()) : json(res, status, body)))
    const bridge = new Bridge(httpTransport(`${base}/?token=t`, deps))
    await expect(bridge.saveTunnelSettings({ tunnelId: 1, username: '', pass: '', ico: '', mserverLocalPort: 0 })).rejects.toThrow(text)
  })

  it('a null result is a completed call', async () => {
    const { base } = await serve((_, __, res) => json(res, 200, { result: null }))
    const bridge = new Bridge(httpTransport(`${base}/?token=t`, deps))
    await expect(bridge.logout()).resolves.toBeUndefined()
    expect(await bridge.reconcileCompanies()).toEqual([])
  })

  it('an agent that does not answer fails the call with our text', async () => {
    const { base } = await serve(() => {})
    server!.closeAllConnections()
    await new Promise((r) => server!.close(r))
    server = undefined
    const bridge = new Bridge(httpTransport(`${base}/?token=t`, deps))
    await expect(bridge.isAuthenticated()).rejects.toThrow(unreachableText)
  })

  it.each([
    { name: 'the stream opens', answer: (res: ServerResponse) => (res.writeHead(200, { 'Content-Type': 'text/event-stream' }), res.write(': hi\n\n')) },
    { name: 'the stream is refused', answer: (res: ServerResponse) => (res.writeHead(403), res.end()) },
  ])('subscribed settles once $name, not before', async ({ answer }) => {
    let held: ServerResponse | undefined
    await serve(() => {})
    server!.removeAllListeners('request')
    server!.on('request', (_: IncomingMessage, res: ServerResponse) => (held = res))
    const { port } = server!.address() as AddressInfo
    const bridge = new Bridge(httpTransport(`http://127.0.0.1:${port}/?token=t`, deps))
    let settled = false
    const subscribed = bridge.subscribed().then(() => (settled = true))
    while (!held) await new Promise((r) => setTimeout(r, 5))
    await new Promise((r) => setTimeout(r, 50))
    expect(settled).toBe(false)
    answer(held)
    await subscribed
    expect(settled).toBe(true)
  })

  it('receives events over Server-Sent Events with the token in the query', async () => {
    let eventsUrl = ''
    await serve(() => {})
    server!.removeAllListeners('request')
    server!.on('request', (req: IncomingMessage, res: ServerResponse) => {
      eventsUrl = req.url ?? ''
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' })
      res.write(`data: ${JSON.stringify({ event: 'auth:changed', payload: true })}\n\n`)
      res.write('data: not json\n\n')
      res.write(`data: ${JSON.stringify({ payload: 1 })}\n\n`)
      res.write(`data: ${JSON.stringify({ event: 'tunnel:state', payload: { tunnelId: 4, status: 'error', message: 'Spojení přerušeno' } })}\n\n`)
    })
    const { port } = server!.address() as AddressInfo
    const bridge = new Bridge(httpTransport(`http://127.0.0.1:${port}/app/?token=a%20b`, deps))
    const got: unknown[] = []
    const done = new Promise<void>((resolve) => {
      bridge.onAuthChanged((v) => got.push(v))
      bridge.onTunnelState((s) => {
        got.push(s)
        resolve()
      })
    })
    await done
    expect(eventsUrl).toBe('/app/api/events?token=a+b')
    expect(got).toEqual([true, { tunnelId: 4, status: 'error', message: 'Spojení přerušeno' }])
  })
})
