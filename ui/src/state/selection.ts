// What is selected: the current page, its selected nodes, the navigator's pages.
import { create } from "zustand";

export interface SelectionState {
  pageId: string | null;
  nodeIds: Set<string>;
  selectedPageIds: Set<string>;
  setPage: (id: string | null) => void;
  select: (id: string, additive: boolean) => void;
  selectMany: (ids: string[]) => void;
  clearNodes: () => void;
  setSelectedPages: (ids: Set<string>) => void;
  reset: () => void;
}

export const useSelection = create<SelectionState>()((set, get) => ({
  pageId: null,
  nodeIds: new Set(),
  selectedPageIds: new Set(),
  setPage: (id) => {
    const pages = get().selectedPageIds;
    set({
      pageId: id,
      nodeIds: new Set(),
      selectedPageIds: id === null ? new Set() : pages.has(id) ? pages : new Set([id]),
    });
  },
  select: (id, additive) => {
    if (!additive) return set({ nodeIds: new Set([id]) });
    const next = new Set(get().nodeIds);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    set({ nodeIds: next });
  },
  selectMany: (ids) => set({ nodeIds: new Set(ids) }),
  clearNodes: () => set({ nodeIds: new Set() }),
  setSelectedPages: (ids) => set({ selectedPageIds: ids }),
  reset: () => set({ pageId: null, nodeIds: new Set(), selectedPageIds: new Set() }),
}));
