// The Page Manager: every page in a grid, reordered by dragging (or with the
// keyboard); Save applies the new order as one step.
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from "@dnd-kit/core";
import { SortableContext, arrayMove, rectSortingStrategy, sortableKeyboardCoordinates, useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import * as Dialog from "@radix-ui/react-dialog";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { getGetPageThumbnailUrl } from "../api/client";
import type { Scene, ScenePage } from "../api/types";
import { applyOp } from "../scene/actions";
import { ops } from "../scene/ops";
import { thumbnailVersion } from "./thumbnails";
import { useFocusReturn } from "../ui/focusReturn";

export const DRAG_START_PX = 5;

function Card({ page, index }: { page: ScenePage; index: number }) {
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: page.id });
  return (
    <div
      ref={setNodeRef}
      className={`manager-card${isDragging ? " dragging" : ""}`}
      style={{ transform: CSS.Transform.toString(transform), transition }}
      data-page={page.id}
      {...attributes}
      {...listeners}
    >
      <img src={`${getGetPageThumbnailUrl(page.id, 200)}&v=${thumbnailVersion(page)}`} alt={page.name ?? ""} draggable={false} />
      <span className="thumb-number">{index + 1}</span>
      <span className="manager-name">{page.name}</span>
    </div>
  );
}

export function PageManager({ scene, onClose }: { scene: Scene; onClose: () => void }) {
  const { t } = useTranslation();
  const initial = Object.keys(scene.pages);
  const [order, setOrder] = useState(initial);
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: DRAG_START_PX } }),
    useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }),
  );
  const changed = order.some((id, index) => id !== initial[index]);
  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (!over || active.id === over.id) return;
    setOrder((now) => arrayMove(now, now.indexOf(String(active.id)), now.indexOf(String(over.id))));
  };
  const save = () => {
    onClose();
    void applyOp(ops.reorderPages(scene, order)).catch(() => undefined);
  };
  const focusReturn = useFocusReturn();
  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog page-manager" {...focusReturn}>
          <Dialog.Title asChild>
            <h2>{t("navigator.pageManager.title")}</h2>
          </Dialog.Title>
          <Dialog.Description asChild>
            <p>{t("navigator.pageManager.description")}</p>
          </Dialog.Description>
          <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
            <SortableContext items={order} strategy={rectSortingStrategy}>
              <div className="manager-grid">
                {order.map((id, index) => (
                  <Card key={id} page={scene.pages[id]} index={index} />
                ))}
              </div>
            </SortableContext>
          </DndContext>
          <div className="dialog-actions">
            <button className="btn" onClick={onClose}>
              {t("common.cancel")}
            </button>
            <button className="btn primary" disabled={!changed} onClick={save}>
              {t("common.save")}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
