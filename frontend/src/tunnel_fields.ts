// The tunnel dialog's fields: what the page refuses before sending, and a refusal of the
// agent or the service that names a field. The agent answers such a refusal as
// "<the dialog's label>: <message>" (its saveTunnelSettings, also for the service's 422),
// so the page shows the message at that field instead of a toast.
export type TunnelField = 'mserverLocalPort' | 'username' | 'pass' | 'ico'
export type FieldErrors = Partial<Record<TunnelField, string>>

export const fieldLabels: Record<TunnelField, string> = {
  mserverLocalPort: 'Port mServeru',
  username: 'Uživatelské jméno',
  pass: 'Heslo',
  ico: 'IČO',
}

export const portMessage = 'Port musí být celé číslo od 1 do 65535.'
export const icoMessage = 'IČO musí být prázdné, nebo mít přesně 8 číslic.'

// portOptional: an empty port is no error (a connection test then uses the port where the
// company's mServer runs); a save needs one.
export function checkTunnelFields(port: string, ico: string, portOptional = false): FieldErrors {
  const errors: FieldErrors = {}
  const p = port.trim()
  const portGiven = p !== '' || !portOptional
  if (portGiven && (!/^\d+$/.test(p) || Number(p) < 1 || Number(p) > 65535)) errors.mserverLocalPort = portMessage
  const i = ico.trim()
  if (i !== '' && !/^\d{8}$/.test(i)) errors.ico = icoMessage
  return errors
}

// The field a refusal names, with its message; null for any other failure.
export function refusalAtField(text: string): FieldErrors | null {
  for (const [field, label] of Object.entries(fieldLabels) as [TunnelField, string][]) {
    const prefix = `${label}: `
    if (text.startsWith(prefix) && text.length > prefix.length) return { [field]: text.slice(prefix.length) }
  }
  return null
}
