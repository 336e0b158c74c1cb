// A confirmation asked from anywhere; the root mounts one dialog that shows it.
import { create } from "zustand";

export interface ConfirmRequest {
  title: string;
  description: string;
  confirmLabel: string;
  destructive?: boolean;
  resolve: (ok: boolean) => void;
}

export const useConfirm = create<{ request: ConfirmRequest | null }>()(() => ({ request: null }));

export function confirm(request: Omit<ConfirmRequest, "resolve">): Promise<boolean> {
  return new Promise((resolve) => {
    useConfirm.getState().request?.resolve(false);
    useConfirm.setState({ request: { ...request, resolve } });
  });
}

export function answerConfirm(ok: boolean) {
  const request = useConfirm.getState().request;
  useConfirm.setState({ request: null });
  request?.resolve(ok);
}
