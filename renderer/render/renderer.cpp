/*
 * Draws a laid-out text into an RGBA sprite. The renderer makes a cairo surface enlarged by a
 * supersampling factor, draws the strokes of the whole text and then its fills, and filters the
 * result down to the output size. Glyphs are prepared at the surface's pixel size, as outline
 * paths or else as coverage bitmaps, and cached, so the second pass reuses what the first one
 * loaded. Colours stay premultiplied through drawing and resizing, and are unpremultiplied only in
 * the finished sprite.
 */
#include "renderer/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>

#include <cairo.h>
#include <fmt/format.h>

#include "base/image/decoded_image.h"
#include "base/image/resize.h"
#include "base/log/log.h"
#include "renderer/font/freetype_face.h"

#include FT_OUTLINE_H
#include FT_MULTIPLE_MASTERS_H

namespace velumi::renderer {
namespace {

// The whole text is stroked before any of it is filled, so a glyph's stroke can't cover its
// neighbour's fill.
enum class Pass { stroke, fill };

// The edges come from the control box, which may reach beyond the visible curve. With y down,
// `top` is negative for a glyph above the baseline.
struct OutlineGlyph {
  std::vector<cairo_path_data_t> path;  // pixels relative to the origin, y down
  double left = 0, top = 0, right = 0, bottom = 0;
};

// Coverage is one byte per pixel in rows without padding, whatever layout the rasteriser's bitmap
// had.
struct BitmapGlyph {
  std::vector<std::uint8_t> coverage;
  std::uint32_t width = 0, height = 0;
  int xmin = 0, ymin = 0;  // left offset; bottom edge above the baseline
};

// Holds an outline, a bitmap or neither. Neither means a blank glyph such as a space, and it is
// cached like the others.
struct CachedGlyph {
  std::optional<OutlineGlyph> outline;
  std::optional<BitmapGlyph> bitmap;
};

std::uint32_t saturate_u32(double value) {
  // Written as a negation so that NaN gives 0 too. Together with the upper bound, this keeps the
  // cast within the range where it is defined.
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Collects FreeType's outline callbacks as cairo path data. The current point is remembered
// because a quadratic curve needs its start, which the callback doesn't pass.
struct PathBuilder {
  std::vector<cairo_path_data_t>* path;
  double scale;  // 26.6 to pixels
  double x = 0, y = 0;

  // `length` counts the header itself plus the points that follow: 1 for a close, 2 for a move or
  // line, 4 for a curve. A wrong count would make cairo misread the rest of the path.
  void header(cairo_path_data_type_t type, int length) {
    cairo_path_data_t data;
    data.header.type = type;
    data.header.length = length;
    path->push_back(data);
  }
  void point(double px, double py) {
    cairo_path_data_t data;
    data.point.x = px;
    data.point.y = py;
    path->push_back(data);
  }
};

int move_to(const FT_Vector* to, void* user) {
  auto& b = *static_cast<PathBuilder*>(user);
  // FreeType doesn't report the end of a contour, so each new one closes the one before;
  // GlyphPreparer::get closes the last. Returning 0 from a callback continues the walk.
  if (!b.path->empty()) b.header(CAIRO_PATH_CLOSE_PATH, 1);
  b.x = to->x * b.scale;
  // FreeType's y points up and cairo's down.
  b.y = -to->y * b.scale;
  b.header(CAIRO_PATH_MOVE_TO, 2);
  b.point(b.x, b.y);
  return 0;
}
int line_to(const FT_Vector* to, void* user) {
  auto& b = *static_cast<PathBuilder*>(user);
  b.x = to->x * b.scale;
  b.y = -to->y * b.scale;
  b.header(CAIRO_PATH_LINE_TO, 2);
  b.point(b.x, b.y);
  return 0;
}
int cubic_to(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto& b = *static_cast<PathBuilder*>(user);
  // Both control points and the end point follow one header, in the order cairo expects.
  b.header(CAIRO_PATH_CURVE_TO, 4);
  b.point(c1->x * b.scale, -c1->y * b.scale);
  b.point(c2->x * b.scale, -c2->y * b.scale);
  b.x = to->x * b.scale;
  b.y = -to->y * b.scale;
  b.point(b.x, b.y);
  return 0;
}
int conic_to(const FT_Vector* control, const FT_Vector* to, void* user) {
  auto& b = *static_cast<PathBuilder*>(user);
  // A quadratic as the equal cubic.
  const double cx = control->x * b.scale, cy = -control->y * b.scale;
  const double tx = to->x * b.scale, ty = -to->y * b.scale;
  b.header(CAIRO_PATH_CURVE_TO, 4);
  // Each cubic control point lies two thirds of the way from an end to the quadratic's control
  // point: x values 0, 3, 6 give controls at 2 and 4. The start must be read before b.x and b.y
  // move to the end.
  b.point(b.x + 2.0 / 3.0 * (cx - b.x), b.y + 2.0 / 3.0 * (cy - b.y));
  b.point(tx + 2.0 / 3.0 * (cx - tx), ty + 2.0 / 3.0 * (cy - ty));
  b.point(tx, ty);
  b.x = tx;
  b.y = ty;
  return 0;
}

// Sets the "wght" axis of a variable font to the font's weight, clamped to the axis.
void apply_weight(FT_Face face, std::uint16_t weight) {
  if (!FT_HAS_MULTIPLE_MASTERS(face)) return;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(face, &mm) != 0 || !mm) return;
  const FT_ULong wght = FT_MAKE_TAG('w', 'g', 'h', 't');
  // FreeType takes the coordinates of all axes at once, so the others are filled with their
  // defaults.
  std::vector<FT_Fixed> coords(mm->num_axis);
  std::optional<FT_UInt> axis;
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    coords[i] = mm->axis[i].def;
    if (!axis && mm->axis[i].tag == wght) axis = i;
  }
  // std::clamp requires a minimum no greater than the maximum, so an axis with a reversed range is
  // left at its default.
  if (axis && mm->axis[*axis].minimum <= mm->axis[*axis].maximum) {
    // Axis values are 16.16 fixed point: weight 700 becomes 45875200.
    const FT_Fixed value = static_cast<FT_Fixed>(weight) * 65536;
    coords[*axis] = std::clamp(value, mm->axis[*axis].minimum, mm->axis[*axis].maximum);
    FT_Set_Var_Design_Coordinates(face, mm->num_axis, coords.data());
  }
  // FreeType allocated the description, so its library frees it, whether or not a weight axis was
  // found.
  FT_Done_MM_Var(face->glyph->library, mm);
}

// Loads glyphs for one pixel size and caches them by font address and glyph id. Pointers from
// get() last as long as the preparer, because a std::map doesn't move its entries when others are
// added.
class GlyphPreparer {
 public:
  GlyphPreparer(double pixel_size, bool anti_alias) : pixel_size_(pixel_size), anti_alias_(anti_alias) {}

  Result<const CachedGlyph*> get(const Font& font, std::uint16_t glyph_id) {
    const auto key = std::pair{&font, glyph_id};
    if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
    auto face = open(font);
    if (!face) return std::unexpected(face.error());
    CachedGlyph glyph;
    FT_Face ft = (*face)->get();
    // Unhinted outlines keep their shape at the enlarged size, and embedded bitmaps are passed
    // over so that a scalable form is preferred.
    if (FT_Load_Glyph(ft, glyph_id, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
        ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE && ft->glyph->outline.n_points > 0) {
      OutlineGlyph outline;
      PathBuilder builder{&outline.path, 1.0 / 64.0};
      FT_Outline_Funcs funcs{};
      funcs.move_to = move_to;
      funcs.line_to = line_to;
      funcs.conic_to = conic_to;
      funcs.cubic_to = cubic_to;
      if (FT_Outline_Decompose(&ft->glyph->outline, &funcs, &builder) == 0 && !outline.path.empty()) {
        // Closes the last contour, which has no following move_to to do it.
        builder.header(CAIRO_PATH_CLOSE_PATH, 1);
        FT_BBox box;
        FT_Outline_Get_CBox(&ft->glyph->outline, &box);
        outline.left = box.xMin / 64.0;
        outline.right = box.xMax / 64.0;
        // Negating y swaps the roles: a yMax of 640 in 26.6 units becomes a top of -10 pixels.
        outline.top = -box.yMax / 64.0;
        outline.bottom = -box.yMin / 64.0;
        // A box without width or height has no area to fill, so the glyph goes on to the bitmap
        // attempt.
        if (outline.right > outline.left && outline.bottom > outline.top) glyph.outline = std::move(outline);
      }
    }
    if (!glyph.outline) {
      // No drawable outline: a coverage bitmap from the rasteriser (bitmap strikes allowed).
      if (FT_Load_Glyph(ft, glyph_id, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
        const FT_Bitmap& bitmap = ft->glyph->bitmap;
        BitmapGlyph out;
        out.width = bitmap.width;
        out.height = bitmap.rows;
        out.xmin = ft->glyph->bitmap_left;
        // A bitmap_top of 12 with 15 rows gives -3: the glyph reaches 3 pixels below the baseline.
        out.ymin = ft->glyph->bitmap_top - static_cast<int>(bitmap.rows);
        out.coverage.resize(std::size_t{out.width} * out.height);
        for (std::uint32_t r = 0; r < out.height; ++r)
          for (std::uint32_t c = 0; c < out.width; ++c) {
            // Rows are addressed by pitch because the rasteriser may pad them.
            const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(r) * bitmap.pitch;
            std::uint8_t v = 0;
            // Grey bitmaps hold a byte per pixel, monochrome ones a bit with the highest first:
            // column 10 is bit 5 of byte 1.
            if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) v = row[c];
            else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) v = (row[c / 8] >> (7 - c % 8)) & 1 ? 255 : 0;
            out.coverage[std::size_t{r} * out.width + c] = v;
          }
        // Without anti-aliasing, each pixel becomes fully covered or empty, split at 128.
        if (!anti_alias_)
          for (auto& v : out.coverage) v = v >= 128 ? 255 : 0;
        // A bitmap without pixels isn't stored, so draw_glyphs finds neither form and only moves
        // its pen.
        if (!out.coverage.empty()) glyph.bitmap = std::move(out);
      }
    }
    return &cache_.emplace(key, std::move(glyph)).first->second;
  }

 private:
  // Opens each font once and sets its weight and size there, so glyph loads needn't repeat it.
  Result<FreeTypeFace*> open(const Font& font) {
    auto [it, inserted] = faces_.try_emplace(&font);
    if (inserted) {
      auto face = FreeTypeFace::open(font);
      if (!face) {
        // The entry is taken out again on failure; otherwise the next call would find it and
        // return a null face as a success.
        faces_.erase(it);
        return fail(Error("the font reader failed to create its font reference").caused_by(face.error()));
      }
      it->second = std::make_unique<FreeTypeFace>(std::move(*face));
      FT_Face ft = it->second->get();
      apply_weight(ft, font.weight());
      // The size is in 26.6 units, and at 72 dpi a point is a pixel: 32.5 becomes 2080. The 0
      // means the width follows the height.
      FT_Set_Char_Size(ft, 0, static_cast<FT_F26Dot6>(std::lround(pixel_size_ * 64)), 72, 72);
    }
    return it->second.get();
  }

  double pixel_size_;
  bool anti_alias_;
  std::map<std::pair<const Font*, std::uint16_t>, CachedGlyph> cache_;
  std::map<const Font*, std::unique_ptr<FreeTypeFace>> faces_;
};

void set_color(cairo_t* cr, Rgba color) {
  // cairo expects channels from 0 to 1 without premultiplication and applies the alpha itself.
  cairo_set_source_rgba(cr, color[0] / 255.0, color[1] / 255.0, color[2] / 255.0, color[3] / 255.0);
}

// Expects four premultiplied bytes per pixel in R G B A order and at least width × height of them.
// If the temporary surface can't be made, nothing is drawn and no error is reported.
void draw_bitmap(cairo_t* cr, const std::vector<std::uint8_t>& premultiplied, std::uint32_t width,
                 std::uint32_t height, const cairo_matrix_t& transform, bool smooth) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width),
                                                      static_cast<int>(height));
  if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(image);
    return;
  }
  // cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards;
  // otherwise it may work from stale contents.
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (std::uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = &premultiplied[(std::size_t{y} * width + x) * 4];
      // ARGB32 is one native-endian word per pixel: R 10, G 20, B 30 at alpha 255 is 0xFF0A141E.
      // Building the word by shifts works on either byte order.
      row[x] = (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    }
  }
  cairo_surface_mark_dirty(image);
  cairo_save(cr);
  cairo_transform(cr, &transform);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), smooth ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(image);
}

// Draws one pass over all lines. `factor` takes layout pixels to surface pixels and scales only
// positions and stroke sizes, since the prepared glyphs are already that large.
Result<void> draw_glyphs(cairo_t* cr, GlyphPreparer& glyphs, const TextLayout& layout, const RenderOptions& options,
                         Pass pass, float factor) {
  const float f = factor;
  // The pen is centred on the outline, so half its width falls inside and is covered by an opaque
  // fill. Stroke 3 at factor 2 gives width 12, of which 6 surface pixels show outside.
  const double line_width = 2.0 * std::max(options.stroke_width, 0.0f) * f;
  const auto bold_radius = static_cast<std::uint32_t>(std::max(std::ceil(f), 1.0f));
  const auto stroke_radius =
      static_cast<std::uint32_t>(std::max(std::ceil(std::max(options.stroke_width, 0.0f) * f), 1.0f));
  const bool no_stroke = !options.stroke_enabled || options.stroke_color[3] == 0 || !(options.stroke_width > 0);
  if (pass == Pass::stroke && no_stroke) return {};
  cairo_set_antialias(cr, options.anti_alias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  for (const LayoutLine& line : layout.lines) {
    float px = 0, py = 0;
    for (const ShapedGlyph& glyph : line.glyphs) {
      const double origin_x = (line.x + options.margin + px + glyph.x_offset) * f;
      const double origin_y = (line.y + options.margin + py - glyph.y_offset) * f;
      // The pen moves before any skip below, so a glyph that can't be drawn still keeps its space.
      px += glyph.x_advance;
      py -= glyph.y_advance;
      // The cache and get() take 16-bit ids, so a larger one is left out rather than cut down to
      // some other glyph.
      if (glyph.glyph_id >= 65536 || !glyph.font) continue;
      auto prepared = glyphs.get(*glyph.font, static_cast<std::uint16_t>(glyph.glyph_id));
      if (!prepared) return std::unexpected(prepared.error());
      const CachedGlyph& cached = **prepared;
      if (cached.outline) {
        const OutlineGlyph& outline = *cached.outline;
        double k = 0, tx = origin_x;
        if (options.italic) {
          const double w = std::max(outline.right - outline.left, 1.0);
          const double h = std::max(outline.bottom - outline.top, 1.0);
          const double s = std::max(0.22 * std::min(w, h), 1.0);
          // The shear moves points above the bottom edge to the right: a 20 by 40 glyph gets s =
          // 4.4 and k = -0.11, so its top shifts by 4.4. Subtracting bottom * k in the next line
          // keeps the bottom edge where it was.
          k = -s / h;
          tx = origin_x - outline.bottom * k;
        }
        cairo_matrix_t transform;
        cairo_matrix_init(&transform, 1, 0, k, 1, tx, origin_y);
        cairo_save(cr);
        cairo_transform(cr, &transform);
        cairo_new_path(cr);
        // The cast only satisfies cairo's struct, which has no const pointer; appending reads the
        // data and leaves the cached path unchanged.
        cairo_path_t path{CAIRO_STATUS_SUCCESS, const_cast<cairo_path_data_t*>(outline.path.data()),
                          static_cast<int>(outline.path.size())};
        // Points are transformed as they are appended, so the identity matrix set before stroking
        // changes the pen's shape and not the path.
        cairo_append_path(cr, &path);
        cairo_set_miter_limit(cr, 4);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        // Line widths are in the untransformed space: undo the shear for the stroke.
        if (pass == Pass::fill) {
          set_color(cr, options.fill_color);
          if (options.bold) {
            cairo_save(cr);
            cairo_identity_matrix(cr);
            // Bold draws the fill colour one output pixel beyond the outline. The path is
            // preserved because the fill that follows still needs it.
            cairo_set_line_width(cr, 2.0 * f);
            cairo_stroke_preserve(cr);
            cairo_restore(cr);
          }
          // The winding rule keeps overlapping contours that run the same way solid, where
          // even-odd would leave holes.
          cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
          cairo_fill(cr);
        } else {
          set_color(cr, options.stroke_color);
          cairo_save(cr);
          cairo_identity_matrix(cr);
          cairo_set_line_width(cr, line_width);
          cairo_stroke(cr);
          cairo_restore(cr);
        }
        cairo_restore(cr);
      } else if (cached.bitmap) {
        const BitmapGlyph& bitmap = *cached.bitmap;
        const std::vector<std::uint8_t> coverage =
            options.bold ? dilate_coverage(bitmap.coverage, bitmap.width, bitmap.height, bold_radius) : bitmap.coverage;
        double tx = origin_x + bitmap.xmin;
        // The row offset runs from the baseline up to the top edge: origin 100, ymin -3 and height
        // 15 put the top at 88.
        const double ty = origin_y - bitmap.ymin - bitmap.height;
        double k = 0;
        if (options.italic) {
          const double s = std::max(
              0.22 * std::min<double>(std::max(bitmap.width, 1u), std::max(bitmap.height, 1u)), 1.0);
          k = -s / std::max(bitmap.height, 1u);
          // A bitmap's y starts at its top row, so the shear pulls lower rows to the left; adding
          // s brings the bottom edge back to its place.
          tx += s;
        }
        cairo_matrix_t transform;
        cairo_matrix_init(&transform, 1, 0, k, 1, tx, ty);
        // An upright bitmap is drawn at its own scale and needs no smoothing; only the shear puts
        // pixels between grid positions.
        const bool smooth = options.italic && options.anti_alias;
        if (pass == Pass::fill) {
          if (auto pixmap = coverage_to_pixmap(bitmap.width, bitmap.height, coverage, options.fill_color))
            draw_bitmap(cr, *pixmap, bitmap.width, bitmap.height, transform, smooth);
        } else {
          std::vector<std::uint8_t> band = dilate_coverage(coverage, bitmap.width, bitmap.height, stroke_radius);
          // Leaves the band around the glyph by taking its own coverage away: 255 dilated over 100
          // leaves 155. The comparison keeps the unsigned bytes from wrapping below 0.
          for (std::size_t i = 0; i < band.size(); ++i) band[i] = band[i] > coverage[i] ? band[i] - coverage[i] : 0;
          if (auto pixmap = coverage_to_pixmap(bitmap.width, bitmap.height, band, options.stroke_color))
            draw_bitmap(cr, *pixmap, bitmap.width, bitmap.height, transform, smooth);
        }
      }
    }
  }
  return {};
}

image::ResizeFilter resize_filter(std::uint8_t filter) {
  switch (filter) {
    case 0: return image::ResizeFilter::nearest;
    case 1: return image::ResizeFilter::triangle;
    case 2: return image::ResizeFilter::catmull_rom;
    case 3: return image::ResizeFilter::gaussian;
    default: return image::ResizeFilter::lanczos3;
  }
}

}  // namespace

// Replaces each pixel by the maximum in a square of side 2 * radius + 1: with radius 1, a row 0 0
// 9 0 0 becomes 0 9 9 9 0. The result keeps the input's size, and `coverage` must hold width ×
// height bytes.
std::vector<std::uint8_t> dilate_coverage(const std::vector<std::uint8_t>& coverage, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t radius) {
  if (coverage.empty() || radius == 0) return coverage;
  // Separable: the maximum over a square is the row maximum of column maxima.
  std::vector<std::uint8_t> rows(coverage.size()), out(coverage.size());
  // Signed, because x - r and y - r go below 0 near the edges before they are clipped.
  const long r = radius;
  for (long y = 0; y < long(height); ++y)
    for (long x = 0; x < long(width); ++x) {
      std::uint8_t best = 0;
      for (long u = std::max(x - r, 0L); u <= std::min(x + r, long(width) - 1); ++u)
        best = std::max(best, coverage[std::size_t(y) * width + u]);
      rows[std::size_t(y) * width + x] = best;
    }
  for (long y = 0; y < long(height); ++y)
    for (long x = 0; x < long(width); ++x) {
      std::uint8_t best = 0;
      for (long v = std::max(y - r, 0L); v <= std::min(y + r, long(height) - 1); ++v)
        best = std::max(best, rows[std::size_t(v) * width + x]);
      out[std::size_t(y) * width + x] = best;
    }
  return out;
}

// Colours a coverage mask as premultiplied R G B A. Returns nothing for an empty mask, a fully
// transparent colour or a mask too short for the size, and callers then skip drawing.
std::optional<std::vector<std::uint8_t>> coverage_to_pixmap(std::uint32_t width, std::uint32_t height,
                                                            const std::vector<std::uint8_t>& coverage, Rgba color) {
  if (coverage.empty() || color[3] == 0 || coverage.size() < std::size_t{width} * height) return std::nullopt;
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    // Adding 127 rounds to the nearest value. Coverage 128 with an opaque colour gives alpha 128,
    // and a channel of 200 then becomes 100. No channel can exceed the alpha.
    const unsigned a = (coverage[i] * unsigned{color[3]} + 127) / 255;
    for (int c = 0; c < 3; ++c) out[i * 4 + c] = static_cast<std::uint8_t>((a * color[c] + 127) / 255);
    out[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

void unpremultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned a = rgba[i + 3];
    // At alpha 0 there is no colour to recover and the division would fail; at 255 the channels
    // are already right.
    if (a == 0 || a == 255) continue;
    // Channel 100 at alpha 128 gives 199, so an original 200 comes back one lower: premultiplying
    // has already rounded it. The minimum catches channels above their alpha.
    for (int c = 0; c < 3; ++c) rgba[i + c] = static_cast<std::uint8_t>(std::min(255u, (rgba[i + c] * 255u + a / 2) / a));
  }
}

Result<Sprite> Renderer::render(const TextLayout& layout, const RenderOptions& options) {
  // Rounded up so that a fraction of a pixel isn't cut off: a width of 41.3 with margin 4 makes
  // 50.
  const std::uint32_t width = saturate_u32(std::ceil(double(layout.width) + 2.0 * options.margin));
  const std::uint32_t height = saturate_u32(std::ceil(2.0 * options.margin + double(layout.height)));
  if (log::enabled(log::Level::debug, "velumi_renderer::render"))
    log::debug("velumi_renderer::render", "render", {{"width", width}, {"height", height}});
  if (width == 0 || height == 0) return fail("invalid surface size {}x{}", width, height);
  // A request for 0 or 1 still draws at factor 2.
  const std::uint32_t asked_factor = std::clamp<std::uint32_t>(options.supersample, 2, 4);
  // Multiplied in 64 bits, since a 32-bit product would wrap and pass the test.
  if (std::uint64_t{width} * asked_factor > std::numeric_limits<std::uint32_t>::max())
    return fail("supersampled render surface width overflow");
  if (std::uint64_t{height} * asked_factor > std::numeric_limits<std::uint32_t>::max())
    return fail("supersampled render surface height overflow");

  // Within the surface bound, at a smaller factor or scale when it has to be.
  const std::uint64_t max_side =
      std::min<std::uint64_t>(options.max_surface_side.value_or(UINT32_MAX), kMaxRenderSurfaceSide);
  const SurfaceFit fit = fit_render_surface(double(layout.width) + 2.0 * options.margin,
                                            2.0 * options.margin + double(layout.height), width, height, asked_factor,
                                            std::max<std::uint64_t>(max_side, 2), kMaxRenderSurfacePixels);
  if (fit.scale < 1 || fit.factor != asked_factor)
    log::warn("velumi_renderer::render",
              fmt::format("sprite of {}x{} drawn at {}x{} with factor {} to stay within its surface bound", width,
                          height, fit.width, fit.height, fit.factor),
              {{"max_side", max_side}});
  const std::uint32_t f = fit.factor;
  // Factor 3 with a fit scale of 0.5 draws each layout pixel 1.5 surface pixels wide.
  const float drawing_scale = float(double(f) * fit.scale);  // output pixels of the layout to surface pixels
  const std::uint32_t out_width = fit.width, out_height = fit.height;
  const std::uint64_t big_width = std::uint64_t{out_width} * f, big_height = std::uint64_t{out_height} * f;
  // Checked on the final sizes, because they are cast to int and allocated next.
  if (big_width > kMaxRenderSurfaceSide || big_height > kMaxRenderSurfaceSide ||
      big_width * big_height > kMaxRenderSurfacePixels)
    return fail("failed to allocate render surface");

  // Declared before the drawing context, so on each early return the context is destroyed first
  // and the surface after it.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(big_width), static_cast<int>(big_height)),
      cairo_surface_destroy);
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return fail("failed to allocate render surface");
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), cairo_destroy);
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return fail("failed to allocate render surface");
  if (options.background) {
    set_color(cr.get(), *options.background);
    // The source operator writes the background as it is, including its alpha, instead of blending
    // it over the empty surface.
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
  }

  // One preparer serves both passes. Its size already includes the drawing scale, so outlines need
  // no further scaling.
  GlyphPreparer glyphs(double(options.font_size) * drawing_scale, options.anti_alias);
  if (auto stroked = draw_glyphs(cr.get(), glyphs, layout, options, Pass::stroke, drawing_scale); !stroked)
    return std::unexpected(stroked.error());
  if (auto filled = draw_glyphs(cr.get(), glyphs, layout, options, Pass::fill, drawing_scale); !filled)
    return std::unexpected(filled.error());
  // Pending drawing must reach the pixel memory before it is read below.
  cairo_surface_flush(surface.get());

  // Native-endian ARGB32 words into R G B A bytes, still premultiplied.
  image::DecodedImage big;
  big.width = static_cast<std::uint32_t>(big_width);
  big.height = static_cast<std::uint32_t>(big_height);
  big.format = image::kRgba8;
  big.pixels.resize(std::size_t(big_width) * big_height * 4);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  if (!data) return fail("failed to build supersampled RgbaImage");
  for (std::uint64_t y = 0; y < big_height; ++y) {
    // Rows start a stride apart, which may be more than four bytes per pixel, while the output
    // rows are packed.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * static_cast<std::uint64_t>(stride));
    std::uint8_t* out = &big.pixels[y * big_width * 4];
    for (std::uint64_t x = 0; x < big_width; ++x) {
      const std::uint32_t p = row[x];
      out[x * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
      out[x * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
      out[x * 4 + 2] = static_cast<std::uint8_t>(p);
      out[x * 4 + 3] = static_cast<std::uint8_t>(p >> 24);
    }
  }
  // The context goes before its surface, and both go before the resize, so the two large buffers
  // aren't held during it. `data` points nowhere after this.
  cr.reset();
  surface.reset();

  // Resizing while premultiplied weights each colour by its alpha, so transparent pixels don't
  // darken the glyph edges.
  image::DecodedImage small =
      image::resize_rgba8(big, out_width, out_height, resize_filter(options.downsample_filter));
  if (small.pixels.size() < std::size_t{out_width} * out_height * 4)
    return fail("failed to build downsampled RgbaImage");
  // Filters with negative lobes may leave a colour above its alpha: clamp before unpremultiplying.
  for (std::size_t i = 0; i < small.pixels.size(); i += 4)
    for (int c = 0; c < 3; ++c) small.pixels[i + c] = std::min(small.pixels[i + c], small.pixels[i + 3]);
  unpremultiply(small.pixels);
  // Reports the fitted size, which can be smaller than the layout plus its margins when the
  // surface bound forced a reduction.
  return Sprite{out_width, out_height, std::move(small.pixels)};
}

}  // namespace velumi::renderer
