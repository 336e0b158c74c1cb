// The page navigator: every page as a numbered thumbnail in scene order,
// virtualised so that only the rows in view exist; multi-selection,
// deletion and the Page Manager.
import { useVirtualizer, type Range } from "@tanstack/react-virtual";
import { LayoutGrid, Trash2 } from "lucide-react";
import { memo, useCallback, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { getGetPageThumbnailUrl } from "../api/client";
import type { Scene, ScenePage } from "../api/types";
import { applyOp } from "../scene/actions";
import { currentScene } from "../scene/sceneQuery";
import { useSelection } from "../state/selection";
import { Tip } from "../ui/Tip";
import { PageManager } from "./PageManager";
import { navigatorRows } from "./navigatorRows";
import { clickPage, deletePagesPlan, type ClickKind } from "./pageSelection";
import { thumbnailSize, thumbnailVersion } from "./thumbnails";

export const NAVIGATOR_ROW_PX = 230;

export async function deletePages(ids: string[], label: string) {
  const scene = currentScene();
  const selection = useSelection.getState();
  if (!scene) return;
  const plan = deletePagesPlan(scene, ids, selection.pageId, label);
  if (!plan) return;
  if (plan.nextPageId !== undefined) selection.setPage(plan.nextPageId);
  const doomed = new Set(ids);
  const remaining = new Set([...useSelection.getState().selectedPageIds].filter((id) => !doomed.has(id)));
  useSelection.getState().setSelectedPages(remaining);
  await applyOp(plan.op).catch(() => undefined);
}

const Thumbnail = memo(function Thumbnail({
  page,
  index,
  current,
  selected,
  deletable,
  size,
  onClick,
  onDelete,
  onFocused,
}: {
  page: ScenePage;
  index: number;
  current: boolean;
  selected: boolean;
  deletable: boolean;
  size: number;
  onClick: (id: string, kind: ClickKind) => void;
  onDelete: (id: string) => void;
  onFocused: (index: number) => void;
}) {
  const { t } = useTranslation();
  const kind = (event: React.MouseEvent | React.KeyboardEvent): ClickKind =>
    event.ctrlKey || event.metaKey ? "toggle" : event.shiftKey ? "range" : "plain";
  return (
    <div
      className={`thumb${current ? " current" : ""}`}
      role="option"
      tabIndex={0}
      aria-selected={current || selected}
      aria-label={`${index + 1}`}
      data-page={page.id}
      // The list draws the rows in view and those beside the focused one:
      // the focused one is brought into view.
      onFocus={(event) => {
        onFocused(index);
        event.currentTarget.scrollIntoView({ block: "nearest" });
      }}
      onClick={(event) => onClick(page.id, kind(event))}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          onClick(page.id, kind(event));
        }
      }}
    >
      <img
        src={`${getGetPageThumbnailUrl(page.id, size)}&v=${thumbnailVersion(page)}`}
        alt={page.name ?? ""}
        draggable={false}
        style={{ aspectRatio: `${page.width} / ${page.height}` }}
      />
      <span className="thumb-number">{index + 1}</span>
      {deletable && (
        // Out of the tab order: shown while its thumbnail has the focus, it
        // would take the focus and vanish with it (Delete deletes by key).
        <button
          className="thumb-delete"
          tabIndex={-1}
          aria-label={t("common.delete")}
          title={t("common.delete")}
          onClick={(event) => {
            event.stopPropagation();
            onDelete(page.id);
          }}
        >
          <Trash2 size={13} />
        </button>
      )}
    </div>
  );
});

export function Navigator({ scene }: { scene: Scene }) {
  const { t } = useTranslation();
  const pageId = useSelection((s) => s.pageId);
  const selected = useSelection((s) => s.selectedPageIds);
  const [managerOpen, setManagerOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const pages = Object.values(scene.pages);
  const order = pages.map((page) => page.id);
  const current = pageId ? order.indexOf(pageId) + 1 : 0;
  const size = thumbnailSize();
  const label = t("navigator.batchDelete", { defaultValue: "Delete pages" });
  // The thumbnail that last had the focus, by its row.
  const [focusedRow, setFocusedRow] = useState<number | null>(null);

  const virtualizer = useVirtualizer({
    count: pages.length,
    getScrollElement: () => list.current,
    estimateSize: () => NAVIGATOR_ROW_PX,
    overscan: 2,
    getItemKey: (index) => pages[index].id,
    rangeExtractor: useCallback((range: Range) => navigatorRows(range, focusedRow), [focusedRow]),
  });

  const onClick = (id: string, kind: ClickKind) => {
    const selection = useSelection.getState();
    const next = clickPage(order, { pageId: selection.pageId, selected: selection.selectedPageIds }, id, kind);
    if (next.pageId !== selection.pageId) selection.setPage(next.pageId);
    useSelection.getState().setSelectedPages(next.selected);
  };
  const onDelete = (id: string) => void deletePages([id], label);

  return (
    <div className="column navigator">
      <div className="column-head">
        {t("navigator.title")}
        <span className="spacer" />
        {pages.length >= 2 && (
          <Tip label={t("navigator.pageManager.title")} side="bottom">
            <button className="icon-btn" aria-label={t("navigator.pageManager.title")} onClick={() => setManagerOpen(true)}>
              <LayoutGrid size={15} />
            </button>
          </Tip>
        )}
      </div>
      {/* The count sits under the title: a 160 px column has no room beside it. */}
      <div className={`navigator-sub${pages.length > 0 ? "" : " empty"}`}>
        {pages.length > 0 ? (
          <>
            <span className="navigator-current">#{current}</span>
            <span>{t("navigator.pages", { count: pages.length })}</span>
          </>
        ) : (
          <>
            <span className="navigator-current">{t("navigator.empty")}</span>
            <span>{t("navigator.prompt")}</span>
          </>
        )}
      </div>
      <div
        className="navigator-list"
        ref={list}
        role="listbox"
        aria-multiselectable
        aria-label={t("navigator.title")}
        data-own-keys="list"
        onKeyDown={(event) => {
          if (event.key !== "Delete") return;
          event.preventDefault();
          void deletePages([...useSelection.getState().selectedPageIds], label);
        }}
      >
        <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
          {virtualizer.getVirtualItems().map((row) => {
            const page = pages[row.index];
            return (
              <div
                key={row.key}
                className="thumb-row"
                style={{ transform: `translateY(${row.start}px)`, height: row.size }}
              >
                <Thumbnail
                  page={page}
                  index={row.index}
                  current={page.id === pageId}
                  selected={selected.has(page.id)}
                  deletable={pages.length >= 2}
                  size={size}
                  onClick={onClick}
                  onDelete={onDelete}
                  onFocused={setFocusedRow}
                />
              </div>
            );
          })}
        </div>
      </div>
      {managerOpen && <PageManager scene={scene} onClose={() => setManagerOpen(false)} />}
    </div>
  );
}
