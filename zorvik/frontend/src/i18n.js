import { createI18n } from 'vue-i18n'

// The two catalogues. Status keys come from the status file, error keys from the back end or the
// upgrade script; a key that neither catalogue has is shown as it stands.
export const messages = {
  'en-US': {
    error: 'Error',
    upgrade: 'Koravel is upgrading. Status: ',
    unknown: 'Unknown error',
    errorFailedToCheckKvupsvc: 'Failed to check Koravel upgrade service file',
    errorFailedToStartKv: 'Failed to start Koravel UI',
    statusInitializing: 'Initializing...',
    statusPerforming: 'Performing...',
    statusSuccess: 'Success',
    errorFailedToCheckKvupui: 'Failed to check if upgrader app is running',
    errorFailedToCopyKvUninstall: 'Failed to copy the uninstall file',
    errorFailedToUninstallKoravel: 'Failed to uninstall Koravel',
    errorFailedToDeleteKvUninstall: 'Failed to delete the uninstall file',
    errorFailedToDecompressKoravel: 'Failed to decompress the downloaded installer',
    errorFailedToInstallKoravel: 'Failed to install Koravel',
    errorFailedToRemoveKoravel: 'Failed to remove Koravel folder',
    errorFailedToCheckKRServiceStatus: 'Failed to check Koravel service status',
  },
  'ja-JP': {
    error: 'エラー',
    upgrade: 'Koravel はアップグレード中です。状況: ',
    unknown: '不明なエラーです。',
    errorFailedToCheckKvupsvc: 'アップグレード サービス状況の確認に失敗しました',
    errorFailedToStartKv: 'Koravel の新しいバージョンの開始に失敗しました',
    statusInitializing: '初期化中...',
    statusPerforming: '実行中...',
    statusSuccess: '成功',
    errorFailedToCheckKvupui: 'アップグレーダ アプリが実行しているかどうかの確認に失敗しました',
    errorFailedToCopyKvUninstall: 'アンインストール ファイルの複製に失敗しました',
    errorFailedToUninstallKoravel: 'Koravel のアンインストールに失敗しました',
    errorFailedToDeleteKvUninstall: 'アンインストール ファイルの削除に失敗しました',
    errorFailedToDecompressKoravel: 'ダウンロードされたインストーラの解凍に失敗しました',
    errorFailedToInstallKoravel: 'Koravel のインストールに失敗しました',
    errorFailedToRemoveKoravel: 'Koravel フォルダの削除に失敗しました',
    errorFailedToCheckKRServiceStatus: 'Koravel サービス状況の確認に失敗しました',
  },
}

// "ja-JP" is served by the Japanese catalogue; every other tag (plain "ja" included), and a missing
// tag, by the English one.
export function pickLocale(tag) {
  return tag === 'ja-JP' ? 'ja-JP' : 'en-US'
}

export function makeI18n(tag) {
  return createI18n({
    legacy: false,
    locale: pickLocale(tag || 'en-US'),
    fallbackLocale: 'en-US',
    messages,
    missingWarn: false,
    fallbackWarn: false,
  })
}
