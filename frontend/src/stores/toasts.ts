import { defineStore } from 'pinia'
import { ref } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export interface Toast {
  id: number
  kind: ToastKind
  message: string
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
  let lastToastId = 0

  function pushToast(kind: ToastKind, message: string): number {
    const id = ++lastToastId
    toasts.value.push({ id, kind, message })
    setTimeout(() => dismissToast(id), toastLifetimeMs)
    return id
  }

  function dismissToast(id: number): void {
    toasts.value = toasts.value.filter((t) => t.id !== id)
  }

  function failed(err: unknown, fallback: string): void {
    pushToast('error', errorText(err, fallback))
  }

  return { toasts, pushToast, dismissToast, failed }
})

export type ToastsStore = ReturnType<typeof useToasts>

// The application's error handler: actions that pass a failure on to the view (sign-out,
// the update notice) still end in an error toast.
export function toastUncaught(toasts: ToastsStore): (err: unknown) => void {
  return (err) => {
    toasts.pushToast('error', errorText(err, 'Akce se nezdařila.'))
  }
}
