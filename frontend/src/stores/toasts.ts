import { defineStore } from 'pinia'
import { ref } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
  // What the toast is about: a later toast on it replaces it, and news that makes it untrue
  // dismisses it (dismissTopic).
  topic?: string
}

const toastLifetimeMs = 6000

export function errorText(err: unknown, fallback: string): string {
  if (typeof err === 'object' && err !== null && 'message' in err) {
    const message = (err as { message: unknown }).message
    if (typeof message === 'string' && message !== '') return message
  }
  if (typeof err === 'string' && err !== '') return err
  return fallback
}

export function toastKind(kind: string): ToastKind {
  return kind === 'success' || kind === 'error' ? kind : 'info'
}

export const useToasts = defineStore('toasts', () => {
  const toasts = ref<Toast[]>([])
  // How far the toast stack reaches up from the window's bottom edge (0 without toasts), so
  // that the content below it can be scrolled clear of it.
  const stackReach = ref(0)
  let lastToastId = 0

  function pushToast(kind: ToastKind, message: string, topic?: string): number {
    if (topic !== undefined) dismissTopic(topic)
    const id = ++lastToastId
    toasts.value.push(topic === undefined ? { id, kind, message } : { id, kind, message, topic })
    setTimeout(() => dismissToast(id), toastLifetimeMs)
    return id
  }

  function dismissToast(id: number): void {
    toasts.value = toasts.value.filter((t) => t.id !== id)
  }

  function dismissTopic(topic: string): void {
    toasts.value = toasts.value.filter((t) => t.topic !== topic)
  }

  function failed(err: unknown, fallback: string, topic?: string): void {
    pushToast('error', errorText(err, fallback), topic)
  }

  return { toasts, stackReach, pushToast, dismissToast, dismissTopic, failed }
})

export type ToastsStore = ReturnType<typeof useToasts>

// The application's error handler: actions that pass a failure on to the view (sign-out,
// the update notice) still end in an error toast.
export function toastUncaught(toasts: ToastsStore): (err: unknown) => void {
  return (err) => {
    toasts.pushToast('error', errorText(err, 'Akce se nezdařila.'))
  }
}
