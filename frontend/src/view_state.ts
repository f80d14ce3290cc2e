/*
 * What the page shows (its tab, scroll position, an open dialog and what was typed in it),
 * in parts that components keep while they are mounted. The desktop window lets its web view
 * go while it is hidden for long: before that it asks the page for saveView(), and the page
 * that replaces it starts from that (window.__saldexViewState), so the user finds the window
 * as it was left.
 */
export interface ViewPart {
  save(): unknown
  restore(saved: unknown): void
}

const parts = new Map<string, ViewPart>()
let saved: Record<string, unknown> = {}

// The state the page starts from; a part not yet mounted gets its own when it mounts.
export function startView(state: unknown): void {
  parts.clear()
  saved = typeof state === 'object' && state !== null && !Array.isArray(state) ? { ...(state as Record<string, unknown>) } : {}
}

// Keeps a part of the view under key until the returned function is called (on unmount).
export function keepInView(key: string, part: ViewPart): () => void {
  parts.set(key, part)
  if (key in saved) {
    const value = saved[key]
    delete saved[key]
    part.restore(value)
  }
  return () => {
    if (parts.get(key) === part) parts.delete(key)
  }
}

// The whole view: the mounted parts, and what was handed over for parts not mounted yet.
export function saveView(): Record<string, unknown> {
  const out: Record<string, unknown> = { ...saved }
  for (const [key, part] of parts) out[key] = part.save()
  return out
}
