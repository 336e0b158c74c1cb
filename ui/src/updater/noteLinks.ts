// Where a link of the release notes may lead: an absolute "http:" or
// "https:" address, opened where links open. Any other link (a relative
// one, which would load a path of the application's own address in place
// of the interface, or "javascript:") goes nowhere.
export function noteLinkTarget(href: string | undefined): string | null {
  if (!href || !/^https?:\/\//i.test(href.trim())) return null;
  return href.trim();
}
