import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { mount, flushPromises, enableAutoUnmount } from '@vue/test-utils'
import App from '../src/App.vue'
import { makeI18n, messages, pickLocale } from '../src/i18n.js'

// A stand-in for the program's script message handler: answers the bound methods from `answers`
// and records every message the page posts.
enableAutoUnmount(afterEach)

let posted
let answers
function installShell() {
  posted = []
  window.webkit = {
    messageHandlers: {
      zorvik: {
        postMessage: vi.fn((message) => {
          posted.push(message)
          if (message.call) return Promise.resolve(answers[message.call])
          return Promise.resolve(null)
        }),
      },
    },
  }
}

async function mountApp(tag = 'en-US') {
  const wrapper = mount(App, { global: { plugins: [makeI18n(tag)] } })
  await flushPromises()
  return wrapper
}

const emit = async (name, payload) => {
  window.zorvikShell.emit(name, payload)
  await flushPromises()
}

beforeEach(() => {
  answers = { GetStatus: '', GetErrTag: '', StartKoravelUI: 0 }
  installShell()
})

describe('catalogues', () => {
  it('have the same sixteen keys in both languages', () => {
    expect(Object.keys(messages['en-US'])).toHaveLength(16)
    expect(Object.keys(messages['ja-JP'])).toEqual(Object.keys(messages['en-US']))
  })

  it.each([
    ['ja-JP', 'ja-JP'],
    ['ja', 'en-US'],
    ['en-US', 'en-US'],
    ['de-DE', 'en-US'],
    ['', 'en-US'],
    [undefined, 'en-US'],
  ])('language tag %j uses the %s catalogue', (tag, locale) => {
    expect(pickLocale(tag)).toBe(locale)
    expect(makeI18n(tag).global.locale.value).toBe(locale)
  })
})

describe('page', () => {
  it('asks GetStatus, then GetErrTag, before it mounts and shows their answers', async () => {
    answers.GetStatus = 'error'
    answers.GetErrTag = 'errorFailedToStartKv'
    const wrapper = await mountApp()
    expect(posted.slice(0, 2)).toEqual([{ call: 'GetStatus' }, { call: 'GetErrTag' }])
    expect(wrapper.find('.status').text()).toBe('Koravel is upgrading. Status:  Error')
    expect(wrapper.find('.error-message').text()).toBe('Failed to start Koravel UI')
    expect(wrapper.find('.close').exists()).toBe(true)
  })

  it('keeps an event that arrives while the first answers are on their way', async () => {
    answers.GetStatus = ''
    let answerStatus
    window.webkit.messageHandlers.zorvik.postMessage = vi.fn((message) => {
      posted.push(message)
      if (message.call === 'GetStatus') return new Promise((resolve) => (answerStatus = resolve))
      return Promise.resolve(answers[message.call])
    })
    const wrapper = mount(App, { global: { plugins: [makeI18n('en-US')] } })
    await emit('updateStatus', 'statusPerforming')
    answerStatus('')
    await flushPromises()
    expect(wrapper.find('.status').text()).toBe('Koravel is upgrading. Status:  Performing...')
  })

  it('shows an empty status text until the first status is read', async () => {
    const wrapper = await mountApp()
    expect(wrapper.find('.status').element.textContent).toBe('Koravel is upgrading. Status:  ')
    expect(wrapper.find('.error-message').exists()).toBe(false)
    expect(wrapper.find('.close').exists()).toBe(false)
  })

  it.each([
    ['statusPerforming', 'Koravel is upgrading. Status:  Performing...'],
    ['statusDownloading', 'Koravel is upgrading. Status:  statusDownloading'],
    ['statusInitializing', 'Koravel is upgrading. Status:  Initializing...'],
  ])('shows the status %s', async (key, text) => {
    const wrapper = await mountApp()
    await emit('updateStatus', key)
    expect(wrapper.find('.status').text()).toBe(text)
    expect(wrapper.find('.close').exists()).toBe(false)
  })

  it.each([
    ['errorFailedToInstallKoravel', 'Failed to install Koravel'],
    ['done', 'done'],
    ['', 'Unknown error'],
  ])('shows the error %j with the close button', async (key, text) => {
    const wrapper = await mountApp()
    await emit('updateErrorInfo', key)
    expect(wrapper.find('.status').text()).toBe('Koravel is upgrading. Status:  Error')
    expect(wrapper.find('.error-message').text()).toBe(text)
    await wrapper.find('.close').trigger('click')
    expect(posted.at(-1)).toEqual({ shell: 'quit' })
  })

  it('shows an error text as text, never as markup', async () => {
    const wrapper = await mountApp()
    await emit('updateErrorInfo', '<img src=x onerror=alert(1)>')
    expect(wrapper.find('.error-message').text()).toBe('<img src=x onerror=alert(1)>')
    expect(wrapper.find('.error-message img').exists()).toBe(false)
  })

  it('a later status replaces the error view', async () => {
    const wrapper = await mountApp()
    await emit('updateErrorInfo', 'errorFailedToCheckKvupsvc')
    await emit('updateStatus', 'statusPerforming')
    expect(wrapper.find('.status').text()).toBe('Koravel is upgrading. Status:  Performing...')
    expect(wrapper.find('.error-message').exists()).toBe(false)
  })

  it('on success starts the client and quits when it started', async () => {
    await mountApp()
    await emit('updateStatus', 'statusSuccess')
    expect(posted.slice(-2)).toEqual([{ call: 'StartKoravelUI' }, { shell: 'quit' }])
  })

  // An event sent before the page listened reached no page: the answer to GetStatus is acted on
  // as the event would have been.
  it.each([
    [0, [{ call: 'StartKoravelUI' }, { shell: 'quit' }]],
    [1, [{ call: 'StartKoravelUI' }]],
  ])('on success learnt through GetStatus starts the client (answer %i)', async (answer, after) => {
    answers.GetStatus = 'statusSuccess'
    answers.StartKoravelUI = answer
    const wrapper = await mountApp()
    expect(posted).toEqual([{ call: 'GetStatus' }, { call: 'GetErrTag' }, ...after])
    expect(wrapper.find('.status').text()).toBe('Koravel is upgrading. Status:  Success')
  })

  it('stays open when the client did not start', async () => {
    answers.StartKoravelUI = 1
    const wrapper = await mountApp()
    await emit('updateStatus', 'statusSuccess')
    expect(posted.at(-1)).toEqual({ call: 'StartKoravelUI' })
    await emit('updateErrorInfo', 'errorFailedToStartKv')
    expect(wrapper.find('.error-message').text()).toBe('Failed to start Koravel UI')
  })

  it('uses the Japanese catalogue for ja-JP and the English one for ja', async () => {
    const ja = await mountApp('ja-JP')
    await emit('updateErrorInfo', 'errorFailedToInstallKoravel')
    expect(ja.find('.status').text()).toBe('Koravel はアップグレード中です。状況:  エラー')
    expect(ja.find('.error-message').text()).toBe('Koravel のインストールに失敗しました')
    ja.unmount()
    const plain = await mountApp('ja')
    await emit('updateStatus', 'statusSuccess')
    expect(plain.find('.status').text()).toBe('Koravel is upgrading. Status:  Success')
  })

  it('starts a window drag from the header but not from the close button', async () => {
    answers.GetStatus = 'error'
    answers.GetErrTag = 'done'
    const wrapper = await mountApp()
    await wrapper.find('.header').trigger('mousedown', { button: 0 })
    expect(posted.at(-1)).toEqual({ shell: 'drag' })
    const before = posted.length
    await wrapper.find('.close').trigger('mousedown', { button: 0 })
    expect(posted.length).toBe(before)
  })
})
