// The page in Debian's Chromium against the built saldex-agent-web and the stand-ins
// (service, frp server, POHODA): a wrong then a right password, the companies listed, a
// tunnel switched on and a data pack sent through it, the port question answered, a
// tunnel switched off, screenshots. Every request the page makes must stay on the agent's
// own address, with no console error (a blocked resource shows up there).
//
//   node e2e/agent_web.e2e.mjs AGENT_WEB STANDIN FIXTURE.json ARTIFACTS_DIR
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createServer } from 'node:net'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

const [agentPath, standinPath, fixturePath, artifacts] = process.argv.slice(2).map((p) => resolve(p))
if (process.argv.length !== 6) {
  console.error('usage: node e2e/agent_web.e2e.mjs AGENT_WEB STANDIN FIXTURE.json ARTIFACTS_DIR')
  process.exit(2)
}

const work = mkdtempSync(join(tmpdir(), 'saldex-e2e-'))
const children = []

// Starts a program and resolves with its first line on stdout.
function start(program, args, env) {
  const child = spawn(program, args, { cwd: work, env, stdio: ['ignore', 'pipe', 'inherit'] })
  children.push(child)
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

function check(ok, what) {
  if (!ok) throw new Error(what)
}

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((done) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => done(port))
    })
  })
}

// The demo's STW-Authorization for the bakery's mServer account.
const bakeryAuth = 'Basic ' + Buffer.from('mserver:demo').toString('base64')
const mserverPorts = []

let browser
let failed = false
try {
  // The demo's companies, users and POHODA, on ports of this run instead of the demo's fixed ones.
  const fixture = JSON.parse(readFileSync(fixturePath, 'utf8'))
  const frpPort = await freePort()
  const remotePort = await freePort()
  fixture.rest.frp.serverPort = frpPort
  const unit = (ico) => fixture.pohoda.instances.find((i) => i.ico === ico)
  const tunnel = (id) => fixture.rest.tunnels.find((t) => t.id === id)
  unit('12345678').port = await freePort() // the bakery: its tunnel stores the same port
  tunnel(101).mserverLocalPort = unit('12345678').port
  tunnel(101).remotePort = remotePort
  unit('25596641').port = await freePort() // Jana's tunnel stores another port: the port question
  tunnel(103).mserverLocalPort = await freePort()
  mserverPorts.push(unit('12345678').port, unit('25596641').port)
  writeFileSync(join(work, 'fixture.json'), JSON.stringify(fixture))
  const standin = start(standinPath, ['--fixture', join(work, 'fixture.json'), '--frp-port', String(frpPort),
    '--pohoda-dir', join(work, 'POHODA')], process.env)
  const announced = JSON.parse(await standin.first)

  const env = { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'), SALDEX_URL: announced.url,
    POHODA_EXE: announced.pohodaExe }
  // No Secret Service: the sign-in lasts for this run only and leaves nothing in the test
  // session's keyring, where the other programs' tests would restore it.
  env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(work, 'no-bus')}`
  const agent = start(agentPath, [], env)
  const pageUrl = await agent.first
  const origin = new URL(pageUrl).origin
  check(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(pageUrl), `unexpected address ${pageUrl}`)

  browser = await chromium.launchPersistentContext(join(work, 'chromium'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  })
  const page = browser.pages()[0] ?? (await browser.newPage())
  const elsewhere = []
  const consoleErrors = []
  let streamOpened = false
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/')) elsewhere.push(r.url())
  })
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/events' && r.status() === 200) streamOpened = true
  })
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text())
  })

  await page.goto(pageUrl)
  await page.fill('#login-username', 'demo')
  await page.fill('#login-password', 'wrong')
  await page.click('button[type=submit]')
  await page.locator('.toast.error').first().waitFor({ timeout: 15000 })
  check(await page.locator('#login-password').isVisible(), 'the sign-in form left after a wrong password')

  await page.fill('#login-password', 'demo')
  await page.click('button[type=submit]')
  await page.getByText('Pekárna U Mlýna s.r.o.').waitFor({ timeout: 15000 })
  await page.getByText('Stavby Novák a syn').first().waitFor({ timeout: 5000 })

  mkdirSync(artifacts, { recursive: true })
  await page.screenshot({ path: join(artifacts, 'agent-web-companies.png'), fullPage: true })

  // The bakery's tunnel: its mServer is started by the activation, then the service's end
  // of the tunnel reaches it.
  const card = (name) => page.locator('.card.company', { hasText: name })
  await card('Pekárna U Mlýna s.r.o.').getByRole('button', { name: 'Aktivovat propojení' }).click()
  await card('Pekárna U Mlýna s.r.o.').locator('.pill.status', { hasText: 'Aktivní' }).waitFor({ timeout: 60000 })
  let answer = ''
  for (let i = 0; i < 50 && !answer.includes('state="ok"'); i++) {
    answer = await fetch(`http://127.0.0.1:${remotePort}/xml`, {
      method: 'POST', headers: { 'STW-Authorization': bakeryAuth }, body: '<dat:dataPack ico="12345678"/>',
    }).then((r) => r.text(), () => '')
    if (!answer.includes('state="ok"')) await new Promise((r) => setTimeout(r, 200))
  }
  check(answer.includes('state="ok"'), `a data pack through the tunnel got: ${answer}`)

  // Jana's tunnel stores another port than her mServer uses: the page asks, then stores it.
  await card('Jana Dvořáková').getByRole('button', { name: 'Aktivovat propojení' }).click()
  await page.getByRole('heading', { name: 'Port se neshoduje' }).waitFor({ timeout: 60000 })
  await page.screenshot({ path: join(artifacts, 'agent-web-port-question.png'), fullPage: true })
  await page.locator('.dialog-buttons .btn-primary').click()
  await card('Jana Dvořáková').locator('.pill.status', { hasText: 'Aktivní' }).waitFor({ timeout: 60000 })
  await page.screenshot({ path: join(artifacts, 'agent-web-tunnels.png'), fullPage: true })

  await card('Pekárna U Mlýna s.r.o.').getByRole('button', { name: 'Deaktivovat' }).click()
  await card('Pekárna U Mlýna s.r.o.').getByRole('button', { name: 'Aktivovat propojení' }).waitFor({ timeout: 15000 })

  check(streamOpened, 'the page opened no event stream')
  check(elsewhere.length === 0, `the page reached beyond the agent: ${elsewhere.join(', ')}`)
  // The stream of events is cut when the agent ends; anything else is a fault.
  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join(' | ')}`)

  await browser.close()
  browser = undefined
  agent.child.kill('SIGTERM')
  const how = await agent.exited
  check(how === 0, `saldex-agent-web ended with ${how} after SIGTERM`)
  console.log(`agent_web e2e: signed in through Chromium, tunnels switched on (a data pack went through one) ` +
    `and off, the port question answered; screenshots in ${artifacts}`)
} catch (e) {
  failed = true
  console.error(`agent_web e2e: FAILED: ${e instanceof Error ? e.message : e}`)
} finally {
  if (browser) await browser.close().catch(() => {})
  // The mServers that POHODA started outlive the agent, as POHODA's do.
  await Promise.all(mserverPorts.map((p) => fetch(`http://127.0.0.1:${p}/_standin/stop`, { method: 'POST' }).catch(() => {})))
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM')
  await Promise.all(children.map((c) => (c.exitCode === null && c.signalCode === null ? new Promise((r) => c.on('exit', r)) : null)))
  rmSync(work, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
