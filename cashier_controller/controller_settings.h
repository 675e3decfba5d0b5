// The settings dialog of switch: shows the stored controller.ini values, Save closes it with Yes.
#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;

class Tcontroller_settings : public QDialog {
    Q_OBJECT
public:
    explicit Tcontroller_settings(QWidget* parent = nullptr);

    QComboBox* stop_btn;
    QComboBox* call_btn;
    QComboBox* onoff_btn;
    QLineEdit* cashier;
    QLineEdit* server_ip;
    QLineEdit* server_port;
    QCheckBox* on_by_default;
    QCheckBox* busy_button;
    QToolButton* save_;
    QLabel* Image1;

    void save_Click();
    void Image1Click();

    // The web address the logo opens.
    static const char* const kLogoAddress;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
