/*
 * Makes a default scene whose two timestamps share one clock reading.
 */
#include "core/scene/scene.h"

namespace velumi::core {

Scene Scene::create() {
  Scene scene;
  DateTime now = DateTime::now();
  scene.project.created_at = now;
  scene.project.updated_at = now;
  return scene;
}

}  // namespace velumi::core
