// The page navigator: every page as a numbered thumbnail, in scene order.
import { useTranslation } from "react-i18next";
import { getGetPageThumbnailUrl } from "../api/client";
import type { Scene } from "../api/types";
import { useSelection } from "../state/selection";

export const thumbnailSize = () => 200 * Math.min(Math.ceil(window.devicePixelRatio || 1), 3);

export function Navigator({ scene, epoch }: { scene: Scene; epoch: number }) {
  const { t } = useTranslation();
  const pageId = useSelection((s) => s.pageId);
  const selected = useSelection((s) => s.selectedPageIds);
  const pages = Object.values(scene.pages);
  const current = pageId ? pages.findIndex((page) => page.id === pageId) + 1 : 0;
  const size = thumbnailSize();

  const click = (id: string, event: React.MouseEvent | React.KeyboardEvent) => {
    const selection = useSelection.getState();
    if (event.ctrlKey || event.metaKey) {
      const next = new Set(selection.selectedPageIds);
      if (next.has(id)) {
        if (next.size === 1) return;
        next.delete(id);
        if (id === selection.pageId) selection.setPage([...next][0]);
        useSelection.getState().setSelectedPages(next);
      } else {
        next.add(id);
        selection.setSelectedPages(next);
      }
      return;
    }
    if (event.shiftKey && selection.pageId) {
      const order = pages.map((page) => page.id);
      const [a, b] = [order.indexOf(selection.pageId), order.indexOf(id)].sort((x, y) => x - y);
      selection.setSelectedPages(new Set(order.slice(a, b + 1)));
      return;
    }
    selection.setPage(id);
    useSelection.getState().setSelectedPages(new Set([id]));
  };

  return (
    <div className="column">
      <div className="column-head">
        {t("navigator.title")}
        <span className="muted">
          {pages.length > 0 ? t("navigator.pages", { count: pages.length }) : t("navigator.empty")}
        </span>
      </div>
      <div className="navigator-sub">{pages.length > 0 ? `#${current}` : t("navigator.prompt")}</div>
      <div className="navigator-list" role="listbox" aria-label={t("navigator.title")}>
        {pages.map((page, index) => (
          <div
            key={page.id}
            className="thumb"
            role="option"
            tabIndex={0}
            aria-selected={page.id === pageId || selected.has(page.id)}
            aria-label={`${index + 1}`}
            onClick={(event) => click(page.id, event)}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") {
                event.preventDefault();
                click(page.id, event);
              }
            }}
          >
            <img
              src={`${getGetPageThumbnailUrl(page.id, size)}&epoch=${epoch}`}
              alt={page.name ?? ""}
              loading="lazy"
              draggable={false}
            />
            <span className="thumb-number">{index + 1}</span>
          </div>
        ))}
      </div>
    </div>
  );
}
