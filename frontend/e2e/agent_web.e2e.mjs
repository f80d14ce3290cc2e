// The page in Debian's Chromium against the built saldex-agent-web and the stand-in
// service: a wrong then a right password, the companies listed, a screenshot. Every
// request the page makes must stay on the agent's own address, with no console error
// (a blocked resource shows up there).
//
//   node e2e/agent_web.e2e.mjs AGENT_WEB STANDIN FIXTURE.json ARTIFACTS_DIR
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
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

let browser
let failed = false
try {
  // The demo's companies and users, without the frp side (it would take a fixed port).
  const fixture = JSON.parse(readFileSync(fixturePath, 'utf8'))
  delete fixture.rest.frp
  writeFileSync(join(work, 'fixture.json'), JSON.stringify(fixture))
  const standin = start(standinPath, ['--fixture', join(work, 'fixture.json')], process.env)
  const serviceUrl = JSON.parse(await standin.first).url

  const env = { ...process.env, HOME: work, XDG_CONFIG_HOME: join(work, 'config'), SALDEX_URL: serviceUrl }
  delete env.POHODA_EXE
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

  check(streamOpened, 'the page opened no event stream')
  check(elsewhere.length === 0, `the page reached beyond the agent: ${elsewhere.join(', ')}`)
  // The stream of events is cut when the agent ends; anything else is a fault.
  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join(' | ')}`)

  await browser.close()
  browser = undefined
  agent.child.kill('SIGTERM')
  const how = await agent.exited
  check(how === 0, `saldex-agent-web ended with ${how} after SIGTERM`)
  console.log(`agent_web e2e: signed in through Chromium, companies shown, screenshot in ${artifacts}`)
} catch (e) {
  failed = true
  console.error(`agent_web e2e: FAILED: ${e instanceof Error ? e.message : e}`)
} finally {
  if (browser) await browser.close().catch(() => {})
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM')
  await Promise.all(children.map((c) => (c.exitCode === null && c.signalCode === null ? new Promise((r) => c.on('exit', r)) : null)))
  rmSync(work, { recursive: true, force: true })
}
process.exit(failed ? 1 : 0)
