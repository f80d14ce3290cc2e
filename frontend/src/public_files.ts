// Files of public/ are copied beside index.html; addressed relative to it, they load
// under any path the shell serves the page from.
export const appIcon = `${import.meta.env.BASE_URL}favicon.png`
export const logo = `${import.meta.env.BASE_URL}logo.svg`
