// Starts what a page in Chromium needs: the stand-ins (service, frp server, POHODA) from a
// fixture, saldex-agent-web against them in a private HOME, and Debian's Chromium. Used by
// the end-to-end test and the page-load bench, so both run the same way.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createServer } from 'node:net'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

export function check(ok, what) {
  if (!ok) throw new Error(what)
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((done) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => done(port))
    })
  })
}

export function readFixture(path) {
  return JSON.parse(readFileSync(path, 'utf8'))
}

// The running programs of one session; stop() ends them all and removes the work folder.
export class Session {
  constructor() {
    this.work = mkdtempSync(join(tmpdir(), 'saldex-e2e-'))
    this.children = []
    // Ports of the mServers that POHODA started: they outlive the agent, as POHODA's do.
    this.mserverPorts = []
  }

  // Starts a program and resolves with its first line on stdout.
  start(program, args, env) {
    const child = spawn(program, args, { cwd: this.work, env, stdio: ['ignore', 'pipe', 'inherit'] })
    this.children.push(child)
    const exited = new Promise((done) => {
      child.on('exit', (code, signal) => done(signal ?? code))
      child.on('error', (e) => done(e.message))
    })
    const first = new Promise((done, reject) => {
      createInterface({ input: child.stdout }).once('line', done)
      exited.then((how) => reject(new Error(`${program} ended (${how}) before printing its address`)))
    })
    return { child, exited, first }
  }

  // The stand-ins from fixture (its frp server on a port of this run); resolves with what
  // they announce: {url, frpPort, pohodaExe}.
  async startStandins(standinPath, fixture) {
    const frpPort = await freePort()
    fixture.rest.frp.serverPort = frpPort
    writeFileSync(join(this.work, 'fixture.json'), JSON.stringify(fixture))
    this.standin = this.start(standinPath, ['--fixture', join(this.work, 'fixture.json'), '--frp-port', String(frpPort),
      '--pohoda-dir', join(this.work, 'POHODA')], process.env)
    this.announced = JSON.parse(await this.standin.first)
    return this.announced
  }

  // saldex-agent-web against the stand-ins; resolves with the page's address.
  async startAgent(agentPath) {
    const env = { ...process.env, HOME: this.work, XDG_CONFIG_HOME: this.configDir(), SALDEX_URL: this.announced.url,
      POHODA_EXE: this.announced.pohodaExe }
    // No Secret Service: the sign-in lasts for this run only and leaves nothing in the test
    // session's keyring, where the other programs' tests would restore it.
    env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(this.work, 'no-bus')}`
    this.agent = this.start(agentPath, [], env)
    this.pageUrl = await this.agent.first
    check(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(this.pageUrl), `unexpected address ${this.pageUrl}`)
    this.origin = new URL(this.pageUrl).origin
    return this.pageUrl
  }

  configDir() {
    return join(this.work, 'config')
  }

  async launchBrowser() {
    this.browser = await chromium.launchPersistentContext(join(this.work, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    })
    return this.browser.pages()[0] ?? (await this.browser.newPage())
  }

  // Closes the browser and ends the agent with SIGTERM; resolves with how it ended.
  async stopAgent() {
    await this.browser?.close()
    this.browser = undefined
    this.agent.child.kill('SIGTERM')
    return this.agent.exited
  }

  async stop() {
    if (this.browser) await this.browser.close().catch(() => {})
    await Promise.all(this.mserverPorts.map((p) =>
      fetch(`http://127.0.0.1:${p}/_standin/stop`, { method: 'POST' }).catch(() => {})))
    const running = this.children.filter((c) => c.exitCode === null && c.signalCode === null)
    for (const c of running) c.kill('SIGTERM')
    await Promise.all(running.map((c) => new Promise((r) => (c.exitCode !== null || c.signalCode !== null ? r() : c.on('exit', r)))))
    rmSync(this.work, { recursive: true, force: true })
  }
}

// Companies without a tunnel after the fixture's own, up to total, so that the list takes
// more than one page.
export function addCompanies(fixture, total) {
  const companies = fixture.rest.companies
  const types = ['MoneyS3', 'Flexibee', 'Money', null]
  for (let id = 1001; companies.length < total; id++) {
    const type = types[id % types.length]
    companies.push({
      id,
      name: `Účetní klient ${String(id - 1000).padStart(4, '0')} s.r.o.`,
      vatNumber: null,
      number: String(40000000 + id),
      street: `Polní ${id - 1000}`,
      city: 'Jihlava',
      zip: '586 01',
      accountingCore: type && { id: 5000 + id, uri: `/api/v1/accounting-cores/${5000 + id}`, tunnel: false, type },
      descriptionActivity: null,
    })
  }
  return fixture
}
