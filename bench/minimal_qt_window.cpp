// The yardstick for start-up: a Qt Widgets window with a label and nothing else.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel window("minimal");
  window.resize(400, 300);
  window.show();
  return app.exec();
}
