#pragma once

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <string_view>

#include "app/DashboardPresentation.h"

class QVBoxLayout;
class QToolButton;

namespace velkor {

// A titled card: the title with its symbol in headline type, then the content, in one column.
// The card's object name is "section.<name>"; content widgets are added to contentLayout().
class SectionCard : public QFrame {
  Q_OBJECT

 public:
  SectionCard(const QString& name, const QString& title, const QString& symbol,
              QWidget* parent = nullptr);

  QVBoxLayout* contentLayout() const { return content_; }
  QString title() const;

 private:
  QLabel* title_;
  QVBoxLayout* content_;
};

// A capsule with a short text in the style's colour. The style is readable as the property
// "badgeStyle" ("success", "warning", "error", "neutral").
class StatusBadge : public QLabel {
  Q_OBJECT

 public:
  enum class Style { success, warning, error, neutral };

  explicit StatusBadge(QWidget* parent = nullptr);

  void set(const QString& text, Style style);
  void set(const StatusBadgeContent& content);
  Style style() const { return style_; }
  static QString styleName(Style style);
  static QColor colorOf(Style style);

 private:
  Style style_ = Style::neutral;
};

// Label (secondary, 140 wide), the value (selectable) and a copy button ("Copy") that puts the
// value on the clipboard. Children: "<name>.value", "<name>.copy".
class CopyableValueRow : public QWidget {
  Q_OBJECT

 public:
  CopyableValueRow(const QString& name, const QString& label, bool monospaced = false,
                   QWidget* parent = nullptr);

  void setValue(const QString& value);
  QString value() const;
  QToolButton* copyButton() const { return copy_; }

 private:
  QLabel* value_;
  QToolButton* copy_;
};

// Label (secondary, 140 wide) and a badge: trueLabel in success style or falseLabel in neutral.
// Child: "<name>.badge".
class BooleanStatusRow : public QWidget {
  Q_OBJECT

 public:
  BooleanStatusRow(const QString& name, const QString& label, QString trueLabel, QString falseLabel,
                   QWidget* parent = nullptr);

  void setValue(bool value);
  StatusBadge* badge() const { return badge_; }

 private:
  QString trueLabel_;
  QString falseLabel_;
  StatusBadge* badge_;
};

// Label (secondary, fixed width) and a selectable value, top-aligned. Child: "<name>.value".
class DetailRow : public QWidget {
  Q_OBJECT

 public:
  DetailRow(const QString& name, const QString& label, int labelWidth = 140,
            QWidget* parent = nullptr);

  void setValue(const QString& value);
  QString value() const;
  QLabel* valueLabel() const { return value_; }
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
  QLabel* value_;
};

// A symbol and one line of text on a tinted rounded background. Hidden until given a message.
// Children: "<name>.text"; the style is the property "messageStyle".
class OperationMessageBanner : public QFrame {
  Q_OBJECT

 public:
  enum class Style { success, failure, info };

  explicit OperationMessageBanner(const QString& name, QWidget* parent = nullptr);

  void setMessage(const QString& text, Style style);
  void clear();
  QString text() const;

 private:
  QLabel* icon_;
  QLabel* text_;
};

// A label with a symbol before its text (outcome lines, warnings, info lines). Child:
// "<name>.text".
class SymbolLabel : public QWidget {
  Q_OBJECT

 public:
  SymbolLabel(const QString& name, QWidget* parent = nullptr);

  void set(const QString& symbol, const QString& text, const QColor& color);
  QString text() const;
  QLabel* textLabel() const { return text_; }

 private:
  QLabel* icon_;
  QLabel* text_;
};

// Text from the layers below (UTF-8) for a widget.
QString qs(std::string_view text);

// Puts `text` on the general clipboard as its only, plain-text content.
void copyPlainText(const QString& text);

// A label that may be selected with the mouse and copied.
QLabel* selectableLabel(const QString& name, QWidget* parent = nullptr);
// A label that shows `text` as it is: never read as rich text, since labels carry texts from
// tokens, certificates, server replies and errors ("<b>" in a subject stays those three letters).
QLabel* plainTextLabel(const QString& text = QString(), QWidget* parent = nullptr);

}  // namespace velkor
