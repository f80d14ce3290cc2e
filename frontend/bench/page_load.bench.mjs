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

const session = new Session()
try {
  // One page of every company, so that a single answer brings the whole list.
  const fixture = addCompanies(readFixture(fixturePath), companyCount)
  fixture.rest.pageSize = companyCount
  await session.startStandins(standinPath, fixture)
  const pageUrl = await session.startAgent(agentPath)
  const page = await session.launchBrowser()

  const signedOut = [await firstView(page, '#login-username', () => page.goto(pageUrl))]
  const cold = signedOut[0]
  for (let i = 1; i < loads; i++) signedOut.push(await firstView(page, '#login-username', () => page.reload()))
  console.log(`page load to the sign-in form: first ${ms(cold)}; ${summary(signedOut.slice(1))}`)

  // Signing in brings the 1 000 companies: from the answer's arrival to the last card drawn.
  await page.fill('#login-username', 'demo')
  await page.fill('#login-password', 'demo')
  const answered = page.waitForResponse(async (r) => {
    if (new URL(r.url()).pathname !== '/api/call') return false
    return JSON.parse(r.request().postData() ?? '{}').method === 'listCompaniesPage'
  })
  await page.click('button[type=submit]')
  const response = await answered
  await response.finished()
  const arrived = await page.evaluate(() => performance.now())
  const drawn = await page.waitForFunction(
    (n) => document.querySelectorAll('.card.company').length >= n && performance.now(),
    companyCount,
    { polling: 'raf', timeout: 60000 },
  )
  const bytes = (await response.body()).length
  console.log(`${companyCount} companies (${(bytes / 1024).toFixed(0)} KiB answer): decoded, stored and drawn ` +
    `${ms((await drawn.jsonValue()) - arrived)} after the answer arrived`)

  const signedIn = []
  for (let i = 0; i < loads; i++) {
    signedIn.push(await firstView(page, `.card.company:nth-of-type(1)`, () => page.reload()))
  }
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
