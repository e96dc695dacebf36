// The page's side of the window shell. The program answers the bound methods through the script
// message handler "zorvik" (each call returns a promise of its answer) and delivers events by
// calling window.zorvikShell.emit(name, payload).
const listeners = new Map()

function post(message) {
  const handler = window.webkit?.messageHandlers?.zorvik
  if (!handler) return Promise.reject(new Error('window shell is not available'))
  return handler.postMessage(message)
}

window.zorvikShell = {
  emit(name, payload) {
    for (const callback of listeners.get(name) ?? []) callback(payload)
  },
}

// Listens to the event for as long as the returned function is not called.
export function EventsOn(name, callback) {
  if (!listeners.has(name)) listeners.set(name, [])
  listeners.get(name).push(callback)
  return () => listeners.set(name, listeners.get(name).filter((c) => c !== callback))
}

export function Call(method) {
  return post({ call: method })
}

export function Quit() {
  post({ shell: 'quit' }).catch(() => {})
}

// Starts moving the frameless window with the mouse button that is down now.
export function Drag() {
  post({ shell: 'drag' }).catch(() => {})
}
