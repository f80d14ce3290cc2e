// The page of the Windows agent (saldex-agent.exe under wine, its browser fallback) in
// Debian's Chromium: loaded from the address the agent handed to the default browser, it
// signs in against the stand-ins and switches the bakery's tunnel on; a data pack sent to
// the stand-in frp server's remote port must come back from the bakery's mServer. Every
// request stays on the agent's address, with no console error. Run by
// scripts/windows-shell-test.sh, which starts the agent and the stand-ins.
//
//   node e2e/windows_agent.e2e.mjs PAGE_URL REMOTE_PORT SCREENSHOT.png
import { resolve } from 'node:path'
import { check, Session } from './harness.mjs'

if (process.argv.length !== 5) {
  console.error('usage: node e2e/windows_agent.e2e.mjs PAGE_URL REMOTE_PORT SCREENSHOT.png')
  process.exit(2)
}
const [pageUrl, remotePort] = process.argv.slice(2, 4)
const screenshot = resolve(process.argv[4])
const origin = new URL(pageUrl).origin
// The demo's STW-Authorization for the bakery's mServer account.
const bakeryAuth = 'Basic ' + Buffer.from('mserver:demo').toString('base64')

// Only the browser: the agent and the stand-ins belong to the calling script.
const session = new Session()
// Answers of 400 and above, named in any failure: a refused script leaves only a time-out.
const refused = []
let failed = false
try {
  const page = await session.launchBrowser()
  const elsewhere = []
  const consoleErrors = []
  page.on('request', (r) => {
    if (!r.url().startsWith(origin + '/')) elsewhere.push(r.url())
  })
  page.on('response', (r) => {
    if (r.status() >= 400) refused.push(`${r.status()} ${r.request().method()} ${r.url()}`)
  })
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text())
  })

  await page.goto(pageUrl)
  await page.locator('#login-username').waitFor({ timeout: 15000 })
  await page.fill('#login-username', 'demo')
  await page.fill('#login-password', 'demo')
  await page.click('button[type=submit]')
  const bakery = page.locator('.card.company', { hasText: 'Pekárna U Mlýna s.r.o.' })
  await bakery.waitFor({ timeout: 30000 })
  await bakery.locator('.line3', { hasText: 'Pekárna U Mlýna 2025' }).waitFor({ timeout: 30000 })
  await bakery.getByRole('button', { name: 'Aktivovat propojení' }).click()
  await bakery.locator('.pill.status', { hasText: 'Aktivní' }).waitFor({ timeout: 60000 })
  await bakery.locator('.line3', { hasText: 'Pekárna U Mlýna 2025 (běží)' }).waitFor({ timeout: 30000 })

  let answer = ''
  for (let i = 0; i < 100 && !answer.includes('state="ok"'); i++) {
    answer = await fetch(`http://127.0.0.1:${remotePort}/xml`, {
      method: 'POST', headers: { 'STW-Authorization': bakeryAuth }, body: '<dat:dataPack ico="12345678"/>',
    }).then((r) => r.text(), () => '')
    if (!answer.includes('state="ok"')) await new Promise((r) => setTimeout(r, 200))
  }
  check(answer.includes('state="ok"'), `a data pack through the tunnel got: ${answer}`)
  await page.screenshot({ path: screenshot, fullPage: true })

  check(elsewhere.length === 0, `the page reached beyond the agent: ${elsewhere.join(', ')}`)
  check(refused.length === 0, `the agent refused: ${refused.join(' | ')}`)
  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join(' | ')}`)
  console.log(`windows_agent e2e: signed in on the Windows agent's page, the bakery's tunnel is on and a data pack ` +
    `came through it; screenshot ${screenshot}`)
} catch (e) {
  failed = true
  const message = e instanceof Error ? e.message : String(e)
  console.error(`windows_agent e2e: FAILED: ${message}`)
  if (refused.length > 0 && !message.startsWith('the agent refused')) console.error(`windows_agent e2e: the agent refused: ${refused.join(' | ')}`)
} finally {
  await session.stop()
}
process.exit(failed ? 1 : 0)
