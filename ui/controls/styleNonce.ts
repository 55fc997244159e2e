// The nonce the host made for this load of the page: the page's policy
// refuses a <style> element without it. The SQL editor's rules (white-space:
// pre among them, without which WebKit collapses typed spaces), the dialogs'
// scroll lock and the select lists' scrollbar rule are written into such elements.
export function pageStyleNonce(): string {
  return document.querySelector<HTMLMetaElement>('meta[name="style-nonce"]')?.content ?? '';
}
