// Stands in for the page's clipboard, which jsdom lacks: the asynchronous one (navigator.clipboard)
// and the selection's copy (document.execCommand), each working, refusing or missing.
export type AsyncClipboard = 'writes' | 'refuses' | 'missing'
export type SelectionCopy = 'copies' | 'refuses' | 'throws' | 'missing'

export function stubClipboard(asyncClipboard: AsyncClipboard, selectionCopy: SelectionCopy) {
  const written: string[] = []
  // What was selected when the selection's copy ran, and whether its textarea stayed behind.
  const copied: string[] = []
  const writeText = async (text: string) => {
    if (asyncClipboard === 'refuses') throw new DOMException('Write permission denied.', 'NotAllowedError')
    written.push(text)
  }
  const execCommand = (command: string) => {
    if (selectionCopy === 'throws') throw new Error('not supported')
    const area = document.activeElement
    if (command === 'copy' && area instanceof HTMLTextAreaElement) copied.push(area.value.slice(area.selectionStart, area.selectionEnd))
    return selectionCopy === 'copies'
  }
  Object.defineProperty(navigator, 'clipboard', {
    value: asyncClipboard === 'missing' ? undefined : { writeText },
    configurable: true,
  })
  Object.defineProperty(document, 'execCommand', {
    value: selectionCopy === 'missing' ? undefined : execCommand,
    configurable: true,
  })
  return {
    written,
    copied,
    restore() {
      delete (navigator as { clipboard?: unknown }).clipboard
      delete (document as { execCommand?: unknown }).execCommand
    },
  }
}
