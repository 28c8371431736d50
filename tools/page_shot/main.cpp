// page_shot: loads a page, waits until a script condition holds in it, and
// saves what the browser engine drew as a PNG.
//
//   page_shot URL OUT.png [--until JS] [--size WxH] [--timeout SECONDS]
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: page_shot URL OUT.png [--until JS] [--size WxH] [--timeout SECONDS]\n");
    return 2;
  }
  QString until = "true";
  int width = 1100, height = 760, timeout_s = 30;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--until") == 0) {
      until = QString::fromUtf8(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--size") == 0 && std::sscanf(argv[i + 1], "%dx%d", &width, &height) == 2 &&
               width > 0 && height > 0) {
    } else if (std::strcmp(argv[i], "--timeout") == 0 && std::atoi(argv[i + 1]) > 0) {
      timeout_s = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "page_shot: bad option %s\n", argv[i]);
      return 2;
    }
  }
  // The engine refuses to run as root with its sandbox on.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  QApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[2]);
  QWebEngineView view;
  view.resize(width, height);
  view.show();
  view.load(QUrl(QString::fromUtf8(argv[1])));

  int rc = 1;
  bool saving = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (saving) return;
    view.page()->runJavaScript("!!(" + until + ")", [&](const QVariant& held) {
      if (saving || !held.toBool()) return;
      saving = true;
      // Give the compositor a frame or two to show what the script drew.
      QTimer::singleShot(300, [&] {
        const QImage shot = view.grab().toImage();
        rc = shot.save(out, "PNG") ? 0 : 1;
        if (rc != 0) std::fprintf(stderr, "page_shot: cannot write %s\n", argv[2]);
        app.quit();
      });
    });
  });
  poll.start(100);
  QTimer::singleShot(timeout_s * 1000, [&] {
    if (saving) return;
    std::fprintf(stderr, "page_shot: the page did not get to \"%s\" in %d s\n", until.toUtf8().constData(), timeout_s);
    app.quit();
  });
  app.exec();
  return rc;
}
