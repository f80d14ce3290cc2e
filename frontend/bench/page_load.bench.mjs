// Prints what the page costs in Debian's Chromium against saldex-agent-web and the stand-ins:
// the time from navigation to the first view that takes input (the sign-in form; the
// companies once signed in), and how a list of 1 000 companies is taken in, drawn and
// scrolled. Figures only; nothing is asserted.
//
//   node bench/page_load.bench.mjs [AGENT_WEB STANDIN FIXTURE.json]   (defaults: ../build, the demo fixture)
import { resolve } from 'node:path'
import { addCompanies, readFixture, Session } from '../e2e/harness.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const [agentPath, standinPath, fixturePath] = process.argv.length === 5
  ? process.argv.slice(2).map((p) => resolve(p))
  : [`${root}/build/cmd/saldex-agent-web/saldex-agent-web`, `${root}/build/tools/standin/saldex-standin`,
      `${root}/tools/standin/demo/fixture.json`]
const loads = 10
const companyCount = 1000

const ms = (v) => `${v.toFixed(1)} ms`
function summary(values) {
  const s = [...values].sort((a, b) => a - b)
  return `median ${ms(s[Math.floor(s.length / 2)])}, min ${ms(s[0])}, max ${ms(s.at(-1))} (${s.length} loads)`
}

// Navigates (or reloads) and resolves with the page's own clock, from navigation start, at
// the first frame in which selector is there and enabled.
async function firstView(page, selector, navigate) {
  await navigate()
  const at = await page.waitForFunction(
    (sel) => {
      const el = document.querySelector(sel)
      return el && !el.disabled && performance.now()
    },
    selector,
    { polling: 'raf', timeout: 30000 },
  )
  return at.jsonValue()
}

// The page's own clock when the scripts and styles were in (DOMContentLoaded).
const scriptsIn = (page) => page.evaluate(() => performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd)

const session = new Session()
try {
  // One page of every company, so that a single answer brings the whole list.
  const fixture = addCompanies(readFixture(fixturePath), companyCount)
  fixture.rest.pageSize = companyCount
  await session.startStandins(standinPath, fixture)
  const pageUrl = await session.startAgent(agentPath)
  const page = await session.launchBrowser()

  // The page's clock when the first answer with companies came in (its headers; reading and
  // decoding the body belong to the time measured after it).
  await page.addInitScript(() => {
    const fetchOfPage = window.fetch
    window.fetch = async (input, init) => {
      const res = await fetchOfPage(input, init)
      const body = typeof init?.body === 'string' ? init.body : ''
      if (body.includes('"listCompaniesPage"') && window.companiesArrivedAt === undefined) {
        window.companiesArrivedAt = performance.now()
      }
      return res
    }
  })

  const signedOut = [await firstView(page, '#login-username', () => page.goto(pageUrl))]
  const loaded = [await scriptsIn(page)]
  for (let i = 1; i < loads; i++) {
    signedOut.push(await firstView(page, '#login-username', () => page.reload()))
    loaded.push(await scriptsIn(page))
  }
  console.log(`page load to the sign-in form: first ${ms(signedOut[0])}; then ${summary(signedOut.slice(1))}`)
  console.log(`  of which scripts and styles in (DOMContentLoaded): first ${ms(loaded[0])}; then ${summary(loaded.slice(1))}`)

  // Signing in brings the 1 000 companies: from the answer's arrival to the last card drawn.
  await page.fill('#login-username', 'demo')
  await page.fill('#login-password', 'demo')
  const answered = page.waitForResponse(
    (r) => new URL(r.url()).pathname === '/api/call' && (r.request().postData() ?? '').includes('"listCompaniesPage"'),
  )
  await page.click('button[type=submit]')
  const bytes = (await (await answered).body()).length
  const drawn = await page.waitForFunction(
    (n) => document.querySelectorAll('.card.company').length >= n && performance.now() - window.companiesArrivedAt,
    companyCount,
    { polling: 'raf', timeout: 60000 },
  )
  console.log(`${companyCount} companies (${(bytes / 1024).toFixed(0)} KiB answer): read, decoded, stored and drawn ` +
    `${ms(await drawn.jsonValue())} after the answer arrived`)

  const signedIn = []
  for (let i = 0; i < loads; i++) signedIn.push(await firstView(page, '.card.company', () => page.reload()))
  const withAll = await page.waitForFunction(
    (n) => document.querySelectorAll('.card.company').length >= n && performance.now(),
    companyCount,
    { polling: 'raf', timeout: 60000 },
  )
  console.log(`page load to the first company card, signed in: ${summary(signedIn)}; ` +
    `all ${companyCount} cards at ${ms(await withAll.jsonValue())} in the last load`)

  // Scrolling the whole list, 400 px a frame: the gaps between frames show any stall.
  const gaps = await page.locator('.content').evaluate(
    (el) =>
      new Promise((done) => {
        const seen = []
        let last = performance.now()
        el.scrollTop = 0
        const step = (now) => {
          seen.push(now - last)
          last = now
          el.scrollTop += 400
          if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) done(seen)
          else requestAnimationFrame(step)
        }
        requestAnimationFrame(step)
      }),
  )
  gaps.shift()
  const sorted = [...gaps].sort((a, b) => a - b)
  console.log(`scrolling ${companyCount} cards: ${gaps.length} frames, median gap ${ms(sorted[Math.floor(sorted.length / 2)])}, ` +
    `95th percentile ${ms(sorted[Math.floor(sorted.length * 0.95)])}, longest ${ms(sorted.at(-1))}`)
} catch (e) {
  console.error(`page_load bench: FAILED: ${e instanceof Error ? e.message : e}`)
  process.exitCode = 1
} finally {
  await session.stop()
}
