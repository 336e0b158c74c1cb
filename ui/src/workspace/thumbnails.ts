// Page thumbnails: the size asked of the server and a version that changes
// only when the page's pictures do.
import type { ScenePage } from "../api/types";

export const thumbnailSize = () => 200 * Math.min(Math.ceil(window.devicePixelRatio || 1), 3);

export function thumbnailVersion(page: ScenePage): string {
  let version = "";
  for (const node of Object.values(page.nodes)) {
    const kind = node.kind.image ?? node.kind.mask;
    const blob = (kind as { blob?: string } | undefined)?.blob;
    if (blob) version += blob.slice(0, 8);
  }
  return version;
}
