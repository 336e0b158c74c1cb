import { useTranslation } from "react-i18next";
import { answerConfirm, useConfirm } from "./confirm";
import { ModalDialog } from "./ModalDialog";

export function ConfirmHost() {
  const { t } = useTranslation();
  const request = useConfirm((s) => s.request);
  return (
    <ModalDialog
      open={!!request}
      onOpenChange={(open) => !open && answerConfirm(false)}
      title={request?.title ?? ""}
      description={request?.description ?? ""}
    >
      <div className="dialog-actions">
        <button className="btn" onClick={() => answerConfirm(false)}>
          {t("common.cancel")}
        </button>
        <button className={request?.destructive ? "btn danger" : "btn primary"} onClick={() => answerConfirm(true)}>
          {request?.confirmLabel}
        </button>
      </div>
    </ModalDialog>
  );
}
