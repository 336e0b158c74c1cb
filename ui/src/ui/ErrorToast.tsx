// The last error outside the workspace.
import { X } from "lucide-react";
import { useTranslation } from "react-i18next";
import { useScene } from "../scene/sceneQuery";
import { useEditorUi } from "../state/editorUi";

export function ErrorToast() {
  const { t } = useTranslation();
  const error = useEditorUi((s) => s.error);
  const clear = useEditorUi((s) => s.clearError);
  // In the workspace the operations overlay shows the error.
  const inWorkspace = !!useScene().data?.scene;
  if (!error || inWorkspace) return null;
  return (
    <div className="toast" role="alert" key={error.id}>
      <div>
        <div className="toast-title">{t("errors.title")}</div>
        <div className="toast-message">{error.message}</div>
      </div>
      <button className="icon-btn" aria-label={t("errors.dismiss")} onClick={clear}>
        <X size={15} />
      </button>
    </div>
  );
}
