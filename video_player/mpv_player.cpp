#include "mpv_player.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLWidget>
#include <QPointer>

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void* get_proc_address(void*, const char* name) {
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    return ctx ? reinterpret_cast<void*>(ctx->getProcAddress(name)) : nullptr;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void check(int status, const char* what) {
    if (status < 0) throw std::runtime_error(std::string(what) + ": " + mpv_error_string(status));
}

} // namespace

// The picture: mpv draws into a framebuffer of the widget's own, which every paint shows. Only actual
// frames of the clip set last reach it (from its start on, or any once it plays); every other draw
// (a clear while mpv has no picture, a redraw before the clip starts) goes to a scratch buffer, so
// the last picture stays until the next clip's first frame: a missing clip and the gap between two
// clips show no black. mpv waits for each frame to be drawn, so a frame is drawn as soon as it comes.
class MpvView : public QOpenGLWidget, protected QOpenGLExtraFunctions {
public:
    explicit MpvView(MpvPlayer* owner) : owner_(owner) {
        setAttribute(Qt::WA_OpaquePaintEvent);
    }
    ~MpvView() override { release(); }

    void release() {
        if (!render_) return;
        makeCurrent();
        mpv_render_context_free(render_);
        render_ = nullptr;
        delete picture_;
        delete scratch_;
        picture_ = scratch_ = nullptr;
        doneCurrent();
        owner_ = nullptr;
    }

    // The next paint draws mpv's current frame into the picture.
    void forceRender() {
        force_ = true;
        repaint();
    }

    void frameReady() {
        pending_ = true;
        // Drawn at once: mpv waits for each frame to be drawn before it goes on.
        repaint();
    }

protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        if (!owner_ || render_) return;
        mpv_opengl_init_params gl{get_proc_address, nullptr};
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&render_, owner_->handle(), params) < 0) {
            render_ = nullptr;
            return;
        }
        mpv_render_context_set_update_callback(
            render_,
            [](void* ctx) {
                QMetaObject::invokeMethod(static_cast<MpvView*>(ctx), [v = QPointer<MpvView>(static_cast<MpvView*>(ctx))] {
                    if (v) v->frameReady();
                }, Qt::QueuedConnection);
            },
            this);
    }

    void paintGL() override {
        const int w = std::max(1, int(width() * devicePixelRatioF()));
        const int h = std::max(1, int(height() * devicePixelRatioF()));
        if (!picture_ || picture_->size() != QSize(w, h)) resizePicture(w, h);
        bool draw = false;
        if (render_ && owner_) {
            draw = force_;
            if (pending_) {
                pending_ = false;
                if (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) draw = true;
            }
        }
        bool shown = false;
        if (draw) {
            shown = owner_->accept_ || force_ || (owner_->started_ && newFrame());
            if (shown) {
                renderInto(picture_);
            } else {
                if (!scratch_) scratch_ = new QOpenGLFramebufferObject(16, 16);
                renderInto(scratch_);
            }
            force_ = false;
        }
        glBindFramebuffer(GL_READ_FRAMEBUFFER, picture_->handle());
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
        glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        // The widget's framebuffer holds the new frame now.
        if (shown && owner_) owner_->frameShown();
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        if (owner_ && owner_->onClick) owner_->onClick();
        QOpenGLWidget::mouseReleaseEvent(event);
    }

private:
    // The frame mpv draws next is an actual frame (not a clear of the target, nor a redraw).
    bool newFrame() {
        mpv_render_frame_info info{};
        mpv_render_param param{MPV_RENDER_PARAM_NEXT_FRAME_INFO, &info};
        if (mpv_render_context_get_info(render_, param) < 0) return false;
        return (info.flags & MPV_RENDER_FRAME_INFO_PRESENT) &&
               !(info.flags & (MPV_RENDER_FRAME_INFO_REDRAW | MPV_RENDER_FRAME_INFO_REPEAT));
    }

    void renderInto(QOpenGLFramebufferObject* target) {
        mpv_opengl_fbo fbo{int(target->handle()), target->width(), target->height(), 0};
        int flip = 1;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flip},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        mpv_render_context_render(render_, params);
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

    // A new size keeps the picture, scaled.
    void resizePicture(int w, int h) {
        auto* next = new QOpenGLFramebufferObject(w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, next->handle());
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        if (picture_) {
            glBindFramebuffer(GL_READ_FRAMEBUFFER, picture_->handle());
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, next->handle());
            glBlitFramebuffer(0, 0, picture_->width(), picture_->height(), 0, 0, w, h, GL_COLOR_BUFFER_BIT,
                              GL_LINEAR);
            delete picture_;
        }
        picture_ = next;
        glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

    MpvPlayer* owner_;
    mpv_render_context* render_ = nullptr;
    QOpenGLFramebufferObject* picture_ = nullptr;
    QOpenGLFramebufferObject* scratch_ = nullptr;
    bool pending_ = false;
    bool force_ = false;
};

namespace {
// The widget without a picture: black, and its clicks count.
class BlackView : public QWidget {
public:
    explicit BlackView(MediaControl* owner) : owner_(owner) {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::black);
        setPalette(p);
        setAutoFillBackground(true);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (owner_->onClick) owner_->onClick();
        QWidget::mouseReleaseEvent(event);
    }

private:
    MediaControl* owner_;
};
} // namespace

bool MpvPlayer::picture_available() {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
    QOpenGLContext probe;
    return probe.create();
}

MpvPlayer::MpvPlayer(bool withPicture) : position_(kNaN), duration_(kNaN) {
    mpv_ = mpv_create();
    if (!mpv_) throw std::runtime_error("cannot create the media player");
    const char* options[][2] = {
        {"config", "no"},
        {"load-scripts", "no"},
        {"ytdl", "no"},
        {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"},
        {"input-cursor", "no"},
        {"osc", "no"},
        {"osd-level", "0"},
        {"terminal", "no"},
        {"idle", "yes"},
        {"keep-open", "yes"},
        {"volume", "50"},
        {"keepaspect", "no"},
        {"hwdec", "no"},
        {"gpu-hwdec-interop", "no"},
        {"vo", withPicture ? "libmpv" : "null"},
    };
    for (const auto& o : options) mpv_set_option_string(mpv_, o[0], o[1]);
    check(mpv_initialize(mpv_), "cannot start the media player");
    mpv_observe_property(mpv_, 0, "time-pos", MPV_FORMAT_DOUBLE);
    mpv_observe_property(mpv_, 0, "pause", MPV_FORMAT_FLAG);
    // Observed, not read: a read waits for mpv's core, and the core may be waiting for a frame
    // to be drawn on this thread.
    mpv_observe_property(mpv_, 0, "duration", MPV_FORMAT_DOUBLE);
    mpv_set_wakeup_callback(
        mpv_,
        [](void* ctx) {
            QMetaObject::invokeMethod(static_cast<MpvPlayer*>(ctx), "drainEvents", Qt::QueuedConnection);
        },
        this);
    if (withPicture) {
        view_ = new MpvView(this);
        widget_ = view_;
    } else {
        widget_ = new BlackView(this);
    }
}

MpvPlayer::~MpvPlayer() {
    mpv_set_wakeup_callback(mpv_, nullptr, nullptr);
    if (view_) view_->release();
    mpv_terminate_destroy(mpv_);
}

QWidget* MpvPlayer::widget() {
    return widget_;
}

void MpvPlayer::setURL(const QString& location) {
    location_ = location;
    accept_ = false;
    started_ = false;
    refused_ = false;
    shownFrames_ = 0;
    entry_ = -2;
    // A location on disk that is there but no regular file (a folder, a device) is no clip: the
    // clip before it stops where it is, its picture kept.
    const QFileInfo file(location);
    if (!location.contains(QStringLiteral("://")) && file.exists() && !file.isFile()) {
        refused_ = true;
        entry_ = -1;
        mpv_command_string(mpv_, "stop");
        if (onFailed) onFailed(location_, QStringLiteral("not a file"));
        return;
    }
    const QByteArray path = location.toUtf8();
    const char* cmd[] = {"loadfile", path.constData(), "replace", nullptr};
    mpv_node result;
    check(mpv_command_ret(mpv_, cmd, &result), "cannot load the clip");
    if (result.format == MPV_FORMAT_NODE_MAP) {
        for (int i = 0; i < result.u.list->num; ++i)
            if (std::string_view(result.u.list->keys[i]) == "playlist_entry_id" &&
                result.u.list->values[i].format == MPV_FORMAT_INT64)
                entry_ = result.u.list->values[i].u.int64;
    }
    mpv_free_node_contents(&result);
}

void MpvPlayer::setMute(bool on) {
    int flag = on ? 1 : 0;
    check(mpv_set_property_async(mpv_, 0, "mute", MPV_FORMAT_FLAG, &flag), "cannot mute");
}

void MpvPlayer::play() {
    if (refused_) return;
    // A pause holds across a new clip: it is cleared after the load.
    int flag = 0;
    check(mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &flag), "cannot play");
}

void MpvPlayer::pause() {
    int flag = 1;
    mpv_set_property_async(mpv_, 0, "pause", MPV_FORMAT_FLAG, &flag);
}

double MpvPlayer::currentPosition() const {
    if (std::isnan(position_) || paused_ || !accept_) return position_;
    // At most one frame interval of a slow clip is carried on, so a stall does not run ahead.
    const double since = std::min(0.1, double(now_ns() - positionAtNs_) / 1e9);
    const double p = position_ + since;
    return std::isnan(duration_) ? p : std::min(p, duration_);
}

void MpvPlayer::reportPlaying() {
    if (!restartPending_ || std::isnan(duration_)) return;
    restartPending_ = false;
    if (onPlayStateChange) onPlayStateChange(3);
}

void MpvPlayer::frameShown() {
    ++shownFrames_;
    if (onFrameShown) onFrameShown();
}

void MpvPlayer::drainEvents() {
    for (;;) {
        mpv_event* e = mpv_wait_event(mpv_, 0);
        if (e->event_id == MPV_EVENT_NONE) break;
        switch (e->event_id) {
        case MPV_EVENT_START_FILE: {
            const auto* s = static_cast<mpv_event_start_file*>(e->data);
            if (entry_ == -2 || s->playlist_entry_id == entry_) {
                entry_ = s->playlist_entry_id;
                started_ = true;
                shownFrames_ = 0;
            }
            // A new file: the values reported so far were the previous one's.
            duration_ = kNaN;
            position_ = kNaN;
            restartPending_ = false;
            break;
        }
        case MPV_EVENT_PLAYBACK_RESTART:
            if (started_ && !accept_) {
                accept_ = true;
                if (std::isnan(position_)) position_ = 0;
                positionAtNs_ = now_ns();
                if (view_ && shownFrames_ == 0) view_->forceRender();
                // The playing state is reported with the clip's length (a clip without one never is).
                restartPending_ = true;
                reportPlaying();
            }
            break;
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<mpv_event_end_file*>(e->data);
            if (end->playlist_entry_id == entry_ && end->reason == MPV_END_FILE_REASON_REDIRECT) {
                // A playlist (or a folder): what it names is not played.
                accept_ = false;
                started_ = false;
                entry_ = -1;
                const char* cmd[] = {"stop", nullptr};
                mpv_command_async(mpv_, 0, cmd);
                if (onFailed) onFailed(location_, QStringLiteral("a playlist, not a clip"));
            } else if (end->playlist_entry_id == entry_ && end->reason == MPV_END_FILE_REASON_ERROR) {
                accept_ = false;
                started_ = false;
                if (onFailed) onFailed(location_, QString::fromUtf8(mpv_error_string(end->error)));
            }
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto* p = static_cast<mpv_event_property*>(e->data);
            if (std::string_view(p->name) == "time-pos" && accept_) {
                position_ = p->format == MPV_FORMAT_DOUBLE ? *static_cast<double*>(p->data) : kNaN;
                positionAtNs_ = now_ns();
            } else if (std::string_view(p->name) == "duration") {
                duration_ = p->format == MPV_FORMAT_DOUBLE ? *static_cast<double*>(p->data) : kNaN;
                reportPlaying();
            } else if (std::string_view(p->name) == "pause" && p->format == MPV_FORMAT_FLAG) {
                paused_ = *static_cast<int*>(p->data) != 0;
                positionAtNs_ = now_ns();
            }
            break;
        }
        default:
            break;
        }
    }
}
