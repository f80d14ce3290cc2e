// The page in Debian's Chromium against the built saldex-agent-web and the stand-ins
// (service, frp server, POHODA), through every view: a wrong then a right password, 45
// companies in two pages by scrolling (again while a reload of the first is still running),
// a tunnel switched on (its mServer line following)
// with a data pack sent through it, the tunnel dialog tested (also at the window's smallest
// size), kept open on ✕ with a change and saved, the port question
// answered, an mServer started and a fix applied on the POHODA tab, the autostart switch,
// an optional and a required update notice, toasts leaving by themselves (and clear of the
// last card at 800 × 600), the service's pages as links, fields refused at the field, the
// path of Pohoda.exe typed, the checks of "Diagnostika" run by keyboard and the report for
// support copied (and shown to copy by hand); then a second run with 1 000 companies searched by IČO and a
// session that the service takes back. A screenshot of
// each view goes to ARTIFACTS_DIR, and the visible text of each is checked for contrast.
// Every request the page makes must stay on the agent's own address, with no console error
// (a blocked resource shows up there).
//
//   node e2e/agent_web.e2e.mjs AGENT_WEB STANDIN FIXTURE.json ARTIFACTS_DIR
import { existsSync, mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { addCompanies, check, freePort, readFixture, Session } from './harness.mjs'

if (process.argv.length !== 6) {
  console.error('usage: node e2e/agent_web.e2e.mjs AGENT_WEB STANDIN FIXTURE.json ARTIFACTS_DIR')
  process.exit(2)
}
const [agentPath, standinPath, fixturePath, artifacts] = process.argv.slice(2).map((p) => resolve(p))

// The demo's STW-Authorization for the bakery's mServer account.
const bakeryAuth = 'Basic ' + Buffer.from('mserver:demo').toString('base64')
const companyCount = 45

// Visible text below 4.5:1 (3:1 when large) against what lies under it. Text under an
// overlay, in a disabled control or in a toast still fading is left out.
function contrastFaults() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c)
    if (!m) return null
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number)
    return { r, g, b, a }
  }
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a),
    g: top.g * top.a + bottom.g * (1 - top.a),
    b: top.b * top.a + bottom.b * (1 - top.a),
    a: 1,
  })
  const lum = ({ r, g, b }) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
  }
  const faults = []
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')
    if (!own || el.closest('button:disabled, button[aria-disabled="true"], .toast-enter-active, .toast-leave-active')) continue
    const box = el.getBoundingClientRect()
    if (box.width === 0 || box.height === 0) continue
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)
    if (!hit || !(el.contains(hit) || hit.contains(el))) continue
    const layers = []
    let opacity = 1
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e)
      opacity *= Number(style.opacity)
      const bg = parse(style.backgroundColor)
      if (bg && bg.a > 0) layers.push(bg)
      if (bg && bg.a >= 1) break
    }
    let bg = { r: 255, g: 255, b: 255, a: 1 }
    for (const layer of layers.reverse()) bg = over(layer, bg)
    const style = getComputedStyle(el)
    const color = parse(style.color)
    const fg = over({ ...color, a: color.a * opacity }, bg)
    const [hi, lo] = [lum(fg), lum(bg)].sort((x, y) => y - x)
    const ratio = (hi + 0.05) / (lo + 0.05)
    const size = parseFloat(style.fontSize)
    const large = size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66)
    if (ratio < (large ? 3 : 4.5)) faults.push(`"${el.textContent.trim().slice(0, 40)}" ${ratio.toFixed(2)}:1`)
  }
  return faults
}

const session = new Session()
// A second run: an accounting office's 1 000 companies, and a session the service takes back.
const office = new Session()
let failed = false
try {
  // The demo's companies, users and POHODA, on ports of this run instead of the demo's
  // fixed ones, with more companies than one page holds.
  const fixture = addCompanies(readFixture(fixturePath), companyCount)
  const pageSize = fixture.rest.pageSize
  check(pageSize < companyCount && companyCount <= 2 * pageSize, `${companyCount} companies do not make two pages of ${pageSize}`)
  const remotePort = await freePort()
  const unit = (ico) => fixture.pohoda.instances.find((i) => i.ico === ico)
  const tunnel = (id) => fixture.rest.tunnels.find((t) => t.id === id)
  unit('12345678').port = await freePort() // the bakery: its tunnel stores the same port
  tunnel(101).mserverLocalPort = unit('12345678').port
  tunnel(101).remotePort = remotePort
  unit('25596641').port = await freePort() // Jana's tunnel stores another port: the port question
  tunnel(103).mserverLocalPort = await freePort()
  unit('87654321').port = await freePort() // Novák's mServer, started from the POHODA tab
  session.mserverPorts.push(unit('12345678').port, unit('25596641').port, unit('87654321').port)
  const announced = await session.startStandins(standinPath, fixture)
  const pageUrl = await session.startAgent(agentPath)
  const page = await session.launchBrowser()

  const elsewhere = []
  const consoleErrors = []
  const pagesAsked = []
  const methodsAsked = []
  let streamOpened = false
  page.on('request', (r) => {
    if (!r.url().startsWith(session.origin + '/')) elsewhere.push(r.url())
    if (new URL(r.url()).pathname === '/api/call') {
      const { method, args } = JSON.parse(r.postData() ?? '{}')
      methodsAsked.push(method)
      if (method === 'listCompaniesPage') pagesAsked.push(args[0])
    }
  })
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/api/events' && r.status() === 200) streamOpened = true
  })
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text())
  })

  mkdirSync(artifacts, { recursive: true })
  const contrast = []
  async function shot(name) {
    await page.screenshot({ path: join(artifacts, `agent-web-${name}.png`), fullPage: true })
    for (const f of await page.evaluate(contrastFaults)) contrast.push(`${name}: ${f}`)
  }
  const toast = (text) => page.locator('.toast', { hasText: text })
  const focused = () => page.evaluate(() => document.activeElement?.textContent?.trim() ?? '')
  // Holds the page's next call of method until released, to look at the page while it waits.
  async function holdCall(method) {
    let release, asked
    const released = new Promise((r) => (release = r))
    const seen = new Promise((r) => (asked = r))
    let held = false
    await page.route('**/api/call', async (route) => {
      if (held || JSON.parse(route.request().postData() ?? '{}').method !== method) return route.fallback()
      held = true
      asked()
      await released
      await route.continue()
    })
    return { asked: seen, release }
  }
  // A busy button keeps the keyboard focus, so that Escape and Tab still work from it.
  async function pressKeepingFocus(scope, name, method, busyName = name) {
    const call = await holdCall(method)
    await scope.getByRole('button', { name }).focus()
    await page.keyboard.press('Enter')
    await call.asked
    await scope.locator('button[aria-disabled="true"]', { hasText: busyName }).waitFor({ timeout: 5000 })
    check((await focused()) === busyName, `the focus left "${name}" while it was busy, for "${await focused()}"`)
    call.release()
  }

  // Sign-in: a refused password leaves the form; its toast leaves by itself after six seconds.
  await page.goto(pageUrl)
  await page.locator('#login-username').waitFor()
  // The service's pages open in this browser, as links: no opener runs on the agent's machine.
  await page.locator('.links a').first().waitFor({ timeout: 5000 })
  for (const [name, path] of [['Registrace', '/register'], ['Zapomenuté heslo', '/login']]) {
    const href = await page.locator('.links a', { hasText: name }).getAttribute('href')
    check(href?.startsWith(announced.url) && new URL(href).pathname === path, `"${name}" leads to ${href}`)
  }
  // The stand-in's certificate is its own, so the page that opens only shows where it went.
  const [openedAt, opened] = await Promise.all([
    session.browser.waitForEvent('request', { predicate: (r) => r.isNavigationRequest() && new URL(r.url()).origin !== session.origin }),
    session.browser.waitForEvent('page'),
    page.locator('.links a', { hasText: 'Registrace' }).click(),
  ])
  check(new URL(openedAt.url()).pathname === '/register', `"Registrace" opened ${openedAt.url()}`)
  await opened.close()
  check(!methodsAsked.includes('openRegister') && (await page.locator('.toast').count()) === 0,
    'the page asked the agent to open "Registrace"')
  await shot('login')
  // On the page's clock: from the toast's insertion to its removal after the fade.
  const toastLifetime = page.evaluate(
    () =>
      new Promise((done) => {
        let shownAt
        new MutationObserver(() => {
          const t = document.querySelector('.toast.error')
          if (t && shownAt === undefined) shownAt = performance.now()
          if (!t && shownAt !== undefined) done(performance.now() - shownAt)
        }).observe(document.body, { childList: true, subtree: true })
      }),
  )
  await page.fill('#login-username', 'demo')
  await page.fill('#login-password', 'wrong')
  await page.click('button[type=submit]')
  await page.locator('.toast.error').first().waitFor({ timeout: 15000 })
  check(await page.locator('#login-password').isVisible(), 'the sign-in form left after a wrong password')
  await page.locator('.toast.error').first().waitFor({ state: 'detached', timeout: 12000 })
  const lasted = await toastLifetime
  check(lasted >= 5900, `the error toast left after ${lasted.toFixed(0)} ms, not after six seconds`)

  await page.fill('#login-password', 'demo')
  await pressKeepingFocus(page, 'Přihlásit se', 'loginWithPassword', 'Přihlašuji…')
  await page.getByText('Pekárna U Mlýna s.r.o.').waitFor({ timeout: 15000 })
  await page.getByText('Stavby Novák a syn').first().waitFor({ timeout: 5000 })
  // A name cut short on a narrow window shows whole in its tooltip.
  const untitled = await page.locator('.card.company .name').evaluateAll((els) =>
    els.filter((el) => el.title !== el.textContent.trim()).map((el) => el.textContent.trim()))
  check(untitled.length === 0, `company names without their whole name as a tooltip: ${untitled.join(', ')}`)

  // The first page, then the second when the loading row is scrolled into view.
  const cards = page.locator('.card.company')
  await page.locator('.loading-row').waitFor({ timeout: 5000 })
  check((await cards.count()) === pageSize, `${await cards.count()} companies before scrolling, not ${pageSize}`)
  await shot('companies')
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight))
  await page.getByText(`Zobrazeno ${companyCount} z ${companyCount}`).waitFor({ timeout: 15000 })
  check((await cards.count()) === companyCount, `${await cards.count()} companies after scrolling`)
  check(new Set(pagesAsked).size === 2 && pagesAsked.filter((p) => p === 2).length === 1,
    `pages asked for: ${pagesAsked.join(', ')}`)
  await shot('companies-all')
  await page.locator('.content').evaluate((el) => el.scrollTo(0, 0))

  // The bakery's tunnel: its mServer is started by the activation, the card's mServer line
  // follows, then the service's end of the tunnel reaches it.
  const card = (name) => page.locator('.card.company', { hasText: name })
  const bakery = card('Pekárna U Mlýna s.r.o.')
  await bakery.locator('.line3', { hasText: 'Pekárna U Mlýna 2025 (neběží)' }).waitFor({ timeout: 15000 })
  await pressKeepingFocus(bakery, 'Aktivovat propojení', 'activateTunnel')
  await bakery.locator('.pill.status', { hasText: 'Aktivní' }).waitFor({ timeout: 60000 })
  check((await focused()) === 'Deaktivovat', `the focus is on "${await focused()}" after the activation, not on "Deaktivovat"`)
  await bakery.locator('.line3', { hasText: 'Pekárna U Mlýna 2025 (běží)' }).waitFor({ timeout: 15000 })
  let answer = ''
  for (let i = 0; i < 50 && !answer.includes('state="ok"'); i++) {
    answer = await fetch(`http://127.0.0.1:${remotePort}/xml`, {
      method: 'POST', headers: { 'STW-Authorization': bakeryAuth }, body: '<dat:dataPack ico="12345678"/>',
    }).then((r) => r.text(), () => '')
    if (!answer.includes('state="ok"')) await new Promise((r) => setTimeout(r, 200))
  }
  check(answer.includes('state="ok"'), `a data pack through the tunnel got: ${answer}`)

  // The bakery's tunnel dialog: a wrong password fails the test, the right one passes, and
  // the settings are saved.
  await bakery.getByRole('button', { name: 'Upravit propojení' }).click()
  const dialog = page.getByRole('dialog', { name: 'Úprava propojení' })
  await dialog.waitFor()
  // A port and an IČO the service could not use are refused at their fields, before sending.
  const [portBefore, icoBefore] = [await page.inputValue('#cd-port'), await page.inputValue('#cd-ico')]
  await page.fill('#cd-port', '70000')
  await page.fill('#cd-ico', 'abc')
  await dialog.getByRole('button', { name: 'Uložit' }).click()
  await page.locator('#cd-port-error', { hasText: 'Port musí být celé číslo od 1 do 65535.' }).waitFor({ timeout: 5000 })
  await page.locator('#cd-ico-error', { hasText: 'IČO musí být prázdné, nebo mít přesně 8 číslic.' }).waitFor({ timeout: 5000 })
  check((await page.evaluate(() => document.activeElement?.id)) === 'cd-port', 'the focus is not on the refused port')
  check(!methodsAsked.includes('saveTunnelSettings'), 'settings refused by the page were sent')
  await shot('connect-dialog-invalid')
  await page.fill('#cd-port', portBefore)
  await page.fill('#cd-ico', icoBefore)
  check((await page.locator('.field-error').count()) === 0, 'a corrected field still shows its message')
  await page.fill('#cd-pass', 'spatne-heslo')
  await dialog.getByRole('button', { name: 'Otestovat' }).click()
  await dialog.locator('.result.bad').waitFor({ timeout: 30000 })
  await shot('connect-dialog')
  // At the window's smallest size (720 × 520 on Windows with its frame and title bar, so
  // about 704 × 480 for the page) the dialog with its result starts in view and scrolls to
  // its last button.
  const wide = page.viewportSize()
  await page.setViewportSize({ width: 704, height: 480 })
  const top = (await dialog.boundingBox())?.y ?? -1
  check(top >= 0, `at 704 × 480 the tunnel dialog starts at ${top}, above the window`)
  await dialog.getByRole('button', { name: 'Uložit' }).scrollIntoViewIfNeeded()
  const save = await dialog.getByRole('button', { name: 'Uložit' }).boundingBox()
  check(save !== null && save.y >= 0 && save.y + save.height <= 480, `at 704 × 480 "Uložit" cannot be scrolled to: ${JSON.stringify(save)}`)
  await shot('connect-dialog-small')
  await page.setViewportSize(wide)
  // A changed password is not thrown away by ✕ without asking.
  await dialog.getByRole('button', { name: 'Zavřít' }).click()
  const discard = page.getByRole('dialog', { name: 'Zahodit neuložené změny?' })
  await discard.waitFor({ timeout: 5000 })
  await discard.getByRole('button', { name: 'Pokračovat v úpravách' }).click()
  await discard.waitFor({ state: 'detached' })
  check((await page.inputValue('#cd-pass')) === 'spatne-heslo', 'the changed password was lost after "Pokračovat v úpravách"')
  await page.fill('#cd-pass', 'demo')
  await pressKeepingFocus(dialog, 'Otestovat', 'testConnection')
  await dialog.locator('.result.ok').waitFor({ timeout: 30000 })
  await pressKeepingFocus(dialog, 'Uložit', 'saveTunnelSettings')
  await dialog.waitFor({ state: 'detached', timeout: 30000 })
  await toast('Údaje propojení byly uloženy.').waitFor({ timeout: 5000 })
  // At 800 × 600 the list scrolled to its end keeps its last card and count clear of the toasts.
  await page.setViewportSize({ width: 800, height: 600 })
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight))
  await page.locator('.shown').waitFor({ timeout: 15000 })
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight))
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const stackTop = (await page.locator('.toasts').boundingBox())?.y ?? 0
  check(await toast('Údaje propojení byly uloženy.').isVisible(), 'the toast left before the layout was looked at')
  for (const [what, el] of [['the last card', cards.last()], ['the count', page.locator('.shown')]]) {
    const box = await el.boundingBox()
    check(box !== null && box.y + box.height <= stackTop, `at 800 × 600 the toasts (from ${stackTop}) cover ${what}: ${JSON.stringify(box)}`)
  }
  await shot('toasts-800x600')
  await page.setViewportSize(wide)
  await page.locator('.content').evaluate((el) => el.scrollTo(0, 0))

  // Jana's tunnel stores another port than her mServer uses: the page asks, then stores it.
  await card('Jana Dvořáková').getByRole('button', { name: 'Aktivovat propojení' }).click()
  await page.getByRole('heading', { name: 'Port se neshoduje' }).waitFor({ timeout: 60000 })
  await shot('port-question')
  await page.locator('.dialog-buttons .btn-primary').click()
  await card('Jana Dvořáková').locator('.pill.status', { hasText: 'Aktivní' }).waitFor({ timeout: 60000 })
  await shot('tunnels')

  await bakery.getByRole('button', { name: 'Deaktivovat' }).click()
  await bakery.getByRole('button', { name: 'Aktivovat propojení' }).waitFor({ timeout: 15000 })

  // POHODA: Novák's mServer is started from its row, and the fix of his tunnel's IČO is applied.
  await page.click('[data-tab="pohoda"]')
  const novakRow = page.locator('.instances tr', { hasText: 'Stavby Novák a syn 2025' })
  await novakRow.locator('.pill', { hasText: 'neběží' }).waitFor({ timeout: 30000 })
  // The warning about the stopped mServer shows until it runs (then the proposals are asked again).
  const stoppedWarning = page.locator('.proposal', { hasText: 'Stavby Novák a syn — mServer není spuštěný' })
  await page.getByRole('heading', { name: 'Upozornění' }).waitFor()
  await stoppedWarning.waitFor({ timeout: 30000 })
  await shot('pohoda')
  await novakRow.getByRole('button', { name: 'Spustit Stavby Novák a syn 2025' }).click()
  await novakRow.locator('.pill', { hasText: /^běží$/ }).waitFor({ timeout: 30000 })
  check((await novakRow.getByRole('button').count()) === 0, 'a running mServer still offers "Spustit"')
  await stoppedWarning.waitFor({ state: 'detached', timeout: 30000 })
  const icoFix = page.locator('.proposal.fix', { hasText: 'Stavby Novák a syn — IČO tunelu neodpovídá IČO firmy' })
  await page.getByRole('heading', { name: 'Navrhované opravy' }).waitFor()
  // This front has no file dialog: "Změnit…" asks for the path and keeps the found POHODA meanwhile.
  const exePath = (await page.locator('.exe .path').textContent())?.trim()
  await page.getByRole('button', { name: 'Změnit…' }).click()
  await page.locator('#pohoda-path').waitFor({ timeout: 5000 })
  check((await page.inputValue('#pohoda-path')) === exePath, `the path field holds ${await page.inputValue('#pohoda-path')}`)
  check(await novakRow.isVisible(), 'the found POHODA went away on "Změnit…"')
  check(!methodsAsked.includes('pickPohodaExe'), 'the page asked for a file dialog this front lacks')
  await shot('pohoda-path')
  await page.getByRole('button', { name: 'Zrušit' }).click()
  await page.locator('#pohoda-path').waitFor({ state: 'detached' })
  await icoFix.getByRole('button', { name: 'Schválit opravu' }).click()
  await toast('Oprava byla uložena.').waitFor({ timeout: 30000 })
  await icoFix.waitFor({ state: 'detached', timeout: 30000 })

  // Settings: the switch writes and removes the autostart entry; the service's address shows.
  await page.click('[data-tab="settings"]')
  const autostart = page.getByRole('switch', { name: 'Spustit po startu systému' })
  await page.getByText(announced.url).waitFor({ timeout: 15000 })
  const entry = join(session.configDir(), 'autostart', 'cz.saldex.Agent.desktop')
  const before = (await autostart.getAttribute('aria-checked')) === 'true'
  check(existsSync(entry) === before, `the switch reads ${before} with the entry ${existsSync(entry) ? '' : 'not '}present`)
  for (const on of [!before, before]) {
    await autostart.click()
    await page.locator(`[role="switch"][aria-checked="${on}"]`).waitFor({ timeout: 15000 })
    check(existsSync(entry) === on, `the switch turned ${on} but the entry is ${existsSync(entry) ? '' : 'not '}there`)
  }
  await shot('settings')

  // Diagnostika, by keyboard: the first opening runs the checks; the list fills in from the
  // run's events while its answer is held back, grouped, and the answer settles the summary.
  let releaseRun
  const runHeld = new Promise((r) => (releaseRun = r))
  await page.route('**/api/call', async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').method !== 'runDiagnostics') return route.fallback()
    const response = await route.fetch({ timeout: 60000 })
    await runHeld
    await route.fulfill({ response })
  })
  await page.locator('[data-tab="pohoda"]').focus()
  await page.keyboard.press('Tab')
  check((await focused()) === 'Diagnostika', `Tab from "Pohoda" reached "${await focused()}", not "Diagnostika"`)
  await page.keyboard.press('Enter')
  await page.getByRole('heading', { name: 'Diagnostika', level: 1 }).waitFor({ timeout: 5000 })
  check(await page.locator('.view-header button[aria-disabled="true"]', { hasText: 'Kontroluji…' }).isVisible(),
    'the run button is not busy while the checks run')
  const checkRows = page.locator('.checklist li.check')
  await checkRows.first().waitFor({ timeout: 10000 })
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('.checklist li.check')
    return rows.length > 0 && [...rows].every((r) => r.getAttribute('data-status') !== 'pending')
  }, null, { timeout: 30000 })
  const rowCount = await checkRows.count()
  const runningSummary = (await page.locator('.summary').textContent()).trim()
  check(runningSummary === `Kontrola probíhá… (hotovo ${rowCount} z ${rowCount})`, `while the answer is held the summary reads "${runningSummary}"`)
  await shot('diagnostics-running')
  releaseRun()
  await page.locator('.view-header button', { hasText: 'Spustit kontrolu' }).waitFor({ timeout: 30000 })
  await page.unroute('**/api/call')
  const groups = await page.locator('.checklist section.group h2').allInnerTexts()
  for (const g of ['Služba Saldex', 'Přihlášení', 'POHODA', 'Síť'])
    check(groups.includes(g), `the checklist has no group "${g}": ${groups.join(', ')}`)
  check(groups.some((g) => g.startsWith('Tunel: ')), `no group for the running tunnel: ${groups.join(', ')}`)
  check((await page.locator('.checklist[aria-live="polite"] ul[role="list"] > li').count()) === rowCount,
    'the checks are not list items of a polite live region')
  const problems = await page.locator('.checklist li.check[data-status="failed"], .checklist li.check[data-status="warning"]').count()
  const summaryText = (await page.locator('.summary').textContent()).trim()
  check(summaryText === (problems === 0 ? 'Vše v pořádku' : `Nalezené problémy: ${problems}`), `the summary reads "${summaryText}" beside ${problems} problems`)
  const advised = await page.locator('.checklist li.check[data-status="failed"] .advice').count()
  check(advised === (await page.locator('.checklist li.check[data-status="failed"]').count()), 'a failed check without its advice')
  await shot('diagnostics')

  // The report for support, by keyboard: onto the clipboard, then (the clipboard and the
  // selection's copy refused, as a WebView may refuse them) shown selected to copy by hand.
  await session.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: session.origin })
  for (let i = 0; i < 10 && (await focused()) !== 'Zkopírovat zprávu pro podporu'; i++) await page.keyboard.press('Tab')
  check((await focused()) === 'Zkopírovat zprávu pro podporu', `Tab did not reach the copy button but "${await focused()}"`)
  await page.keyboard.press('Enter')
  await toast('Zpráva zkopírována.').waitFor({ timeout: 30000 })
  const copiedReport = await page.evaluate(() => navigator.clipboard.readText())
  const pageToken = new URL(pageUrl).searchParams.get('token')
  check(copiedReport.startsWith('Saldex Agent') && copiedReport.includes(announced.url) && groups.every((g) => copiedReport.includes(g)),
    `the copied report lacks the version, the service or a group: ${copiedReport.slice(0, 300)}`)
  for (const secret of [fixture.rest.frp.token, pageToken])
    check(!copiedReport.includes(secret), `the report for support holds the secret ${secret}`)
  check((await focused()) === 'Zkopírovat zprávu pro podporu', `after copying the focus is on "${await focused()}"`)
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'))
    document.execCommand = () => false
  })
  await page.keyboard.press('Enter')
  const manual = page.locator('.manual textarea')
  await manual.waitFor({ timeout: 30000 })
  await page.getByText('Zprávu se nepodařilo zkopírovat, označte ji a zkopírujte ručně.').waitFor()
  const shownReport = await manual.inputValue()
  const selected = await manual.evaluate((el) => document.activeElement === el && el.readOnly && el.selectionStart === 0 && el.selectionEnd === el.value.length)
  check(shownReport.startsWith('Saldex Agent') && selected, 'the report to copy by hand is not shown read-only, focused and selected')
  await shot('diagnostics-manual')
  await page.getByRole('button', { name: 'Zavřít zprávu' }).click()

  // The loading row coming into view while a reload of page 1 ("Obnovit") is held: the page
  // that the row asks for is refused while the reload runs, and asked for once it ended.
  await page.reload()
  await page.locator('.loading-row').waitFor({ timeout: 15000 })
  let releaseReload
  const reloadHeld = new Promise((r) => (releaseReload = r))
  let holding = false
  await page.route('**/api/call', async (route) => {
    const { method, args } = JSON.parse(route.request().postData() ?? '{}')
    if (method === 'listCompaniesPage' && args[0] === 1 && !holding) {
      holding = true
      await reloadHeld
    }
    await route.continue()
  })
  const pagesBefore = pagesAsked.length
  await page.getByRole('button', { name: 'Obnovit' }).click()
  await page.locator('.view-header button:disabled', { hasText: 'Obnovit' }).waitFor({ timeout: 5000 })
  await page.locator('.content').evaluate((el) => el.scrollTo(0, el.scrollHeight))
  await page.locator('.loading-row').evaluate(
    (row) => new Promise((seen) => new IntersectionObserver((e, o) => e[0].isIntersecting && (o.disconnect(), seen())).observe(row)),
  )
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  check(holding && pagesAsked.length === pagesBefore + 1, `pages asked for while page 1 was held: ${pagesAsked.slice(pagesBefore).join(', ')}`)
  releaseReload()
  await page.getByText(`Zobrazeno ${companyCount} z ${companyCount}`).waitFor({ timeout: 15000 })
  check(pagesAsked.slice(pagesBefore).join(',') === '1,2', `pages asked for around the held reload: ${pagesAsked.slice(pagesBefore).join(', ')}`)
  await page.unroute('**/api/call')

  // Update notices, as the service answers the check at the next start of the page: an
  // optional one is put off; a required one stays through Escape and a click beside it.
  const answerUpdate = (answer) =>
    fetch(`${announced.url}/_standin/client-applications/agent-linux`, { method: 'PUT', body: JSON.stringify({ answer }) })
      .then((r) => check(r.ok, `the stand-in refused the update answer ${answer}: ${r.status}`))
  await answerUpdate('update_available')
  await page.reload()
  const optional = page.getByRole('dialog', { name: 'Je dostupná nová verze' })
  await optional.waitFor({ timeout: 15000 })
  await shot('update-optional')
  await optional.getByRole('button', { name: 'Později' }).click()
  await optional.waitFor({ state: 'detached' })
  await answerUpdate('update_required')
  await page.reload()
  const required = page.getByRole('dialog', { name: 'Je nutná aktualizace' })
  await required.waitFor({ timeout: 15000 })
  await page.keyboard.press('Escape')
  await page.mouse.click(5, 5)
  await page.waitForTimeout(300)
  check(await required.isVisible(), 'a required update notice was dismissed')
  check((await required.getByRole('button').allInnerTexts()).join('|') === 'Ukončit aplikaci|Aktualizovat',
    'the required notice offers other buttons than quitting and updating')
  await shot('update-required')

  check(streamOpened, 'the page opened no event stream')
  check(elsewhere.length === 0, `the page reached beyond the agent: ${elsewhere.join(', ')}`)
  // The stream of events is cut when the agent ends; anything else is a fault.
  check(consoleErrors.length === 0, `console errors: ${consoleErrors.join(' | ')}`)
  check(contrast.length === 0, `text below AA contrast: ${contrast.join('; ')}`)

  const how = await session.stopAgent()
  check(how === 0, `saldex-agent-web ended with ${how} after SIGTERM`)

  // 1 000 companies: an IČO on a page not loaded yet is found by loading the pages up to it,
  // once each, and the line above the list counts the tunnels of the loaded companies.
  const officeCount = 1000
  const officeFixture = addCompanies(readFixture(fixturePath), officeCount)
  // Every call refreshes the session (an access token lives under the agent's minute of
  // margin), so that a revocation shows at the next call.
  officeFixture.oauth.accessTokenLifetime = 30
  const officeStandins = await office.startStandins(standinPath, officeFixture)
  const officeUrl = await office.startAgent(agentPath)
  const officePage = await office.launchBrowser()
  const officePages = []
  officePage.on('request', (r) => {
    if (new URL(r.url()).pathname !== '/api/call') return
    const { method, args } = JSON.parse(r.postData() ?? '{}')
    if (method === 'listCompaniesPage') officePages.push(args[0])
  })
  await officePage.goto(officeUrl)
  await officePage.fill('#login-username', 'demo')
  await officePage.fill('#login-password', 'demo')
  await officePage.click('button[type=submit]')
  const officeCards = officePage.locator('.card.company')
  await officePage.locator('.loading-row').waitFor({ timeout: 15000 })
  const withTunnel = officeFixture.rest.tunnels.length
  const summary = officePage.locator('.summary')
  check((await summary.textContent())?.trim() === `0 z ${withTunnel} propojení aktivní`, `the line above the list reads "${await summary.textContent()}"`)
  const wanted = officeFixture.rest.companies[officeCount - 10]
  const wantedPage = Math.ceil((officeCount - 9) / officeFixture.rest.pageSize)
  await officePage.getByRole('searchbox', { name: 'Hledat firmu podle názvu nebo IČO' }).fill(wanted.number)
  await officeCards.filter({ hasText: wanted.name }).waitFor({ timeout: 120000 })
  check((await officeCards.count()) === 1, `${await officeCards.count()} cards for the IČO ${wanted.number}`)
  // Page 1 comes with the sign-in; the search asks for each further one once, in order.
  const further = officePages.filter((p) => p !== 1).join(',')
  const inOrder = Array.from({ length: wantedPage - 1 }, (_, i) => i + 2).join(',')
  check(further === inOrder, `pages asked for while searching: ${officePages.join(',')}, not 1 and ${inOrder}`)
  check((await summary.textContent())?.trim() === `0 z ${withTunnel} propojení aktivní`, `after the search the line reads "${await summary.textContent()}"`)
  await officePage.screenshot({ path: join(artifacts, 'agent-web-search-1000.png') })

  // The service takes the session back (a password changed): the page says so in one sentence
  // in place of the list, also after a reload, and its button leads to the sign-in form.
  const revoked = await fetch(`${officeStandins.url}/_standin/refresh-tokens`, { method: 'DELETE' })
  check(revoked.status === 204, `the stand-in refused to revoke the sessions: ${revoked.status}`)
  await officePage.getByRole('searchbox').fill('')
  await officePage.getByRole('button', { name: 'Obnovit' }).click()
  const refused = officePage.getByRole('alert').filter({ hasText: 'Přihlášení vypršelo, přihlaste se prosím znovu.' })
  await refused.waitFor({ timeout: 15000 })
  check((await officeCards.count()) === 0, 'the list stays beside the refused session')
  // The refusal is told once, in the sentence: no toast repeats it as the failed call's error.
  const refusalToasts = officePage.locator('.toast', { hasText: /OAuth|firmy/ })
  await officePage.waitForTimeout(1000)
  check((await refusalToasts.count()) === 0, `toasts beside the refused session: ${await refusalToasts.allInnerTexts()}`)
  await officePage.screenshot({ path: join(artifacts, 'agent-web-session-refused.png') })
  await officePage.reload()
  await refused.waitFor({ timeout: 15000 })
  await officePage.waitForTimeout(1000)
  check((await refusalToasts.count()) === 0, `toasts after a reload: ${await refusalToasts.allInnerTexts()}`)
  await officePage.getByRole('button', { name: 'Přihlásit se znovu' }).click()
  await officePage.locator('#login-username').waitFor({ timeout: 15000 })
  await officePage.fill('#login-username', 'demo')
  await officePage.fill('#login-password', 'demo')
  await officePage.click('button[type=submit]')
  await officeCards.first().waitFor({ timeout: 15000 })
  const officeEnd = await office.stopAgent()
  check(officeEnd === 0, `the second saldex-agent-web ended with ${officeEnd} after SIGTERM`)
  console.log(`agent_web e2e: every view in Chromium (sign-in, ${companyCount} companies in two pages, tunnels on and ` +
    `off with a data pack through one, the tunnel dialog, the port question, POHODA, settings, diagnostics, both update notices; 1 000 companies searched by IČO, a session the service took back); ` +
    `screenshots in ${artifacts}`)
} catch (e) {
  failed = true
  console.error(`agent_web e2e: FAILED: ${e instanceof Error ? e.message : e}`)
  // What the page showed when it failed.
  for (const [name, s] of [['failed', session], ['failed-office', office]]) {
    await s.browser?.pages()[0]?.screenshot({ path: join(artifacts, `agent-web-${name}.png`) }).catch(() => {})
  }
} finally {
  await session.stop()
  await office.stop()
}
process.exit(failed ? 1 : 0)
