// Puts text on the clipboard for the user to paste. The pages of WebKitGTK and WebView2 may
// refuse the asynchronous clipboard (no permission, or the click's activation spent while the
// text was fetched); the older copy of a selection often still works there. false when
// neither did, so that the user copies by hand.
export async function copyText(text: string): Promise<boolean> {
  const doc = document
  const clipboard = navigator.clipboard as Clipboard | undefined
  if (typeof clipboard?.writeText === 'function') {
    try {
      await clipboard.writeText(text)
      return true
    } catch {
      // The selection's copy below.
    }
  }
  const area = doc.createElement('textarea')
  area.value = text
  area.setAttribute('readonly', '')
  area.setAttribute('aria-hidden', 'true')
  area.tabIndex = -1
  Object.assign(area.style, { position: 'fixed', top: '0', left: '-10000px', opacity: '0' })
  const focused = doc.activeElement instanceof HTMLElement ? doc.activeElement : null
  doc.body.appendChild(area)
  area.focus()
  area.select()
  let copied = false
  try {
    copied = typeof doc.execCommand === 'function' && doc.execCommand('copy')
  } catch {
    copied = false
  }
  area.remove()
  // The button that asked keeps the keyboard focus.
  focused?.focus()
  return copied
}
