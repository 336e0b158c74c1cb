import * as Dialog from "@radix-ui/react-dialog";
import { useTranslation } from "react-i18next";
import { answerConfirm, useConfirm } from "./confirm";

export function ConfirmHost() {
  const { t } = useTranslation();
  const request = useConfirm((s) => s.request);
  return (
    <Dialog.Root open={!!request} onOpenChange={(open) => !open && answerConfirm(false)}>
      <Dialog.Portal>
        <Dialog.Overlay className="overlay" />
        <Dialog.Content className="dialog" aria-describedby="confirm-description">
          <Dialog.Title asChild>
            <h2>{request?.title}</h2>
          </Dialog.Title>
          <Dialog.Description asChild>
            <p id="confirm-description">{request?.description}</p>
          </Dialog.Description>
          <div className="dialog-actions">
            <button className="btn" onClick={() => answerConfirm(false)}>
              {t("common.cancel")}
            </button>
            <button className={request?.destructive ? "btn danger" : "btn primary"} onClick={() => answerConfirm(true)}>
              {request?.confirmLabel}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
