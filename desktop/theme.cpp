/*
 * Keeps the look of the whole desktop as one Qt style sheet and hands it out with the interface
 * font filled in. The sheet is a constant text with a placeholder where the font family belongs;
 * the first request converts it, puts the font in and keeps the result for the rest of the
 * process. Rules pick widgets by class, by object name and by dynamic property, so a widget takes
 * a look only when its strings match the ones in the sheet exactly. A misspelt name raises no
 * error: the widget falls back to the more general rules.
 */
#include "desktop/theme.h"

#include "desktop/constants.h"

namespace desktop {

// Rule order matters: among rules of equal weight the later one wins.
const char* qss_template() {
    // Everything up to the closing delimiter is style sheet text, so a note inside it must use the
    // sheet's own comment form; a C++ line comment would become part of the sheet. An object name
    // outweighs any number of properties and states, and these outweigh plain class names. For
    // example, QPushButton#primary[running="true"]:disabled beats QPushButton#primary:disabled by
    // one property and changes only the background, so the text colour #737c76 and the border
    // still come from the weaker rule. Property selectors are matched when a widget is polished,
    // so a later change of stepLook or running shows only after a repolish.
    return R"QSS(
* { font-family: 'PLACEHOLDER_UI_FONT'; font-size: 13px; color: #e8ece9; }
QMainWindow, QDialog, QWidget { background: #0d100f; }
QMainWindow#windowRoot, QWidget#windowRoot { background: transparent; }
QFrame#windowSurface { background: #0d100f; border-radius: 18px; }
QFrame#windowSurface > QFrame#topbar { border-top-left-radius: 18px; border-top-right-radius: 18px; }
QDialog#modalSurface { background: #18222c; border: 1px solid #536578; }
QDialog#modalSurface QWidget { background: #18222c; }
QFrame#dialogTitleBar { background: #243545; border: 0; border-bottom: 2px solid #c8ff24; }
QDialog#modalSurface QTabBar::tab { background: transparent; border: 0; border-bottom: 2px solid transparent; padding: 8px 13px; margin: 0 3px; color: #8fa0ad; font-size: 12px; font-weight: 600; }
QDialog#modalSurface QTabBar::tab:hover { color: #e8ece9; background: #1e2a35; border-bottom-color: #3a4b58; }
QDialog#modalSurface QTabBar::tab:selected { color: #c8ff24; background: transparent; border-bottom: 2px solid #c8ff24; }
QDialog#modalSurface QTabWidget::pane { background: #141d26; border: 1px solid #2c3a47; border-radius: 10px; margin: 6px 12px 12px 12px; padding: 4px; top: -1px; }
QDialog#modalSurface QLineEdit, QDialog#modalSurface QComboBox, QDialog#modalSurface QSpinBox, QDialog#modalSurface QTextEdit { background: #0d141a; border: 1px solid #3a4b58; border-radius: 5px; padding: 4px 9px; min-height: 28px; margin: 2px 0; color: #e8ece9; font-size: 12px; selection-background-color: #5a7322; }
QDialog#modalSurface QLineEdit:focus, QDialog#modalSurface QComboBox:focus, QDialog#modalSurface QSpinBox:focus, QDialog#modalSurface QTextEdit:focus { border-color: #c8ff24; }
QDialog#modalSurface QPushButton { background: #263746; border: 1px solid #3a4b58; border-radius: 5px; padding: 5px 11px; color: #e8ece9; }
QDialog#modalSurface QPushButton:hover { background: #32485a; border-color: #526a7c; }
QDialog#modalSurface QPushButton#primary { background: #c8ff24; color: #091009; border-color: #c8ff24; font-weight: 800; }
QDialog#modalSurface QLabel { color: #c9d4de; font-weight: 500; }
QDialog#modalSurface QLabel#muted { color: #8496a6; font-weight: 400; padding-left: 2px; }
QDialog#modalSurface > QTabWidget > QWidget QLabel#muted { padding-left: 0; }
QScrollArea, QScrollArea > QWidget > QWidget { background: #0d100f; }
/* Containers in the window let the surface's shade show through: painted again
   under each page, it cost a fill of their whole area on every repaint. The body
   (its square bottom corners), item views and text views keep their own. */
QFrame#windowSurface .QWidget, QFrame#windowSurface QStackedWidget, QFrame#windowSurface QScrollArea { background: transparent; }
QFrame#windowSurface > .QWidget, QFrame#windowSurface QAbstractItemView .QWidget, QFrame#windowSurface QTextEdit .QWidget, QFrame#windowSurface QPlainTextEdit .QWidget, QFrame#windowSurface QGraphicsView .QWidget { background: #0d100f; }
QLabel, QCheckBox { background: transparent; }
QFrame#topbar { background: #121614; }
QFrame#sidebar { background: #161b18; border-right: 1px solid #29332c; }
QFrame#rightbar { background: #171e1a; border-left: 1px solid #2c382f; }
QFrame#windowSurface QFrame#sidebar { border-bottom-left-radius: 18px; }
QFrame#windowSurface QFrame#rightbar { border-bottom-right-radius: 18px; }
QFrame#panel { background: #151a17; border: 0; border-radius: 6px; }
QFrame#rightbar QFrame#panel { background: #121814; }
QFrame#stepNav[stepLook="plain"] { background: transparent; }
QFrame#stepNav[stepLook="active"] { background: #212b22; border-radius: 4px; }
QLabel#stepNumber { border-radius: 4px; font-weight: 700; }
QLabel#stepNumber[stepLook="active"] { background: #c8ff24; color: #091009; }
QLabel#stepNumber[stepLook="done"] { background: transparent; color: #5fd38a; border: 1px solid #5fd38a; }
QLabel#stepNumber[stepLook="idle"] { background: #303632; color: #c8d0cb; }
QLabel#brand { font-size: 22px; font-weight: 800; }
QLabel#title { font-size: 27px; font-weight: 800; }
QLabel#section { font-size: 17px; font-weight: 750; }
QLabel#metric { color: #c8ff24; font-size: 34px; font-weight: 800; }
QLabel#muted { color: #8f9993; }
QLabel#good { color: #c8ff24; }
QLabel#bad { color: #ff7a6b; }
QLabel[look="stepName"] { font-weight: 750; }
QLabel[look="sourceName"] { font-size: 20px; font-weight: 750; }
QLabel#muted[look="fineNote"] { font-size: 11px; color: #859089; }
QLabel#muted[look="note"] { font-size: 11px; }
QLabel#muted[look="importDescription"] { font-size: 14px; }
QLabel#title[look="importTitle"] { font-size: 32px; font-weight: 800; }
QLabel#title[look="runningTitle"] { font-size: 28px; font-weight: 800; }
QFrame#panel[look="novelDrop"] { background: #151a17; border: 1px dashed #465049; border-radius: 8px; }
QFrame#errorPanel { background: #2a1c1a; border: 1px solid #7a4038; border-radius: 6px; }
QLabel#runtimeStep { background: #1b241e; border: 1px solid #303e32; border-radius: 6px; padding: 5px 8px; color: #dce9de; font-size: 13px; font-weight: 700; }
QFrame#waitChip { background: #1b241c; border: 1px solid #33402f; border-radius: 6px; }
QLabel#waitLabel { color: #9aa79d; font-size: 11px; }
QLabel#waitSeconds { color: #c8ff24; font-size: 13px; font-weight: 800; }
QLabel#waitDot { color: #c8ff24; font-size: 13px; }
QLabel#remoteWaitHint { color: #9aa79d; font-size: 12px; padding: 0 4px 2px 4px; }
QPushButton { background: #1a201d; border: 0; border-radius: 4px; padding: 9px 12px; text-align: left; }
QPushButton:hover { background: #252c28; }
QPushButton[actionGlyph="true"] { border-radius: 6px; border-bottom: 1px solid #111612; }
QPushButton[actionGlyph="true"]:pressed { background: #111612; }
QPushButton:focus { outline: none; }
QPushButton#videoCard { background: #171d19; border: 1px solid #303a32; border-radius: 10px; }
QPushButton#videoCard:hover { background: #20291d; }
QPushButton#assetAction { background: #252c28; color: #c8ff24; text-align: center; font-weight: 700; font-size: 12px; padding: 5px 4px; border-radius: 4px; }
QPushButton#assetAction:hover { background: #354237; }
QPushButton#assetAction:disabled { background: #151917; color: #59615c; }
QPushButton#segment { background: #1a201d; color: #9ca69f; border: 1px solid #29302c; border-radius: 4px; padding: 6px 2px; text-align: center; font-size: 12px; font-weight: 700; }
QPushButton#segment:hover { background: #252c28; color: #9ca69f; border-color: #29302c; }
QPushButton#segment:checked { background: #2c3729; color: #c8ff24; border-color: #29302c; }
QPushButton#segment[actionGlyph="true"]:focus { border-color: #29302c; }
QPushButton:checked { background: #20291d; color: #c8ff24; }
QPushButton:disabled { background: #151917; color: #59615c; border: 1px solid #252b28; }
QPushButton#primary { background: #c8ff24; color: #091009; font-weight: 800; font-size: 17px; border: 0; padding: 14px; text-align: center; }
QPushButton#primary[compact="true"] { padding: 7px 16px; }
QPushButton#primary:hover { background: #dcff73; }
QPushButton#primary[actionGlyph="true"]:pressed, QPushButton#approveAction[actionGlyph="true"]:pressed { background: #afd927; }
QPushButton#primary:disabled { background: #252c28; color: #737c76; border: 1px solid #353d39; }
QPushButton#primary[running="true"]:disabled { background: #26331f; }
QPushButton#approveAction { background: #c8ff24; color: #091009; border: 0; border-radius: 5px; padding: 7px 18px; font-weight: 800; font-size: 14px; }
QPushButton#approveAction:hover { background: #dcff73; }
QPushButton#replaceNovel { background: #1a221d; color: #dce5dd; border: 1px solid #425146; border-radius: 7px; padding: 7px 14px; text-align: center; font-weight: 650; }
QPushButton#replaceNovel:hover { background: #253128; }
QPushButton#replaceNovel:focus { border-color: #425146; }
QPushButton#replaceNovel:pressed { background: #151d17; }
QPushButton#replaceNovel:disabled { background: #151917; color: #79837c; border-color: #2b352e; }
QLineEdit, QComboBox, QSpinBox, QTextEdit { background: #0e1210; border: 1px solid #38403b; border-radius: 4px; padding: 3px 8px; selection-background-color: #566e19; }
QLineEdit:focus, QComboBox:focus, QTextEdit:focus { border-color: #c8ff24; }
QComboBox[fieldGlyph="true"] { border-radius: 6px; }
QComboBox[fieldGlyph="true"]::drop-down { width: 18px; border: none; }
QComboBox[fieldGlyph="true"]:hover:!focus { border-color: #617368; }
QFrame#shapeField { background: #151b17; border: 1px solid #38403b; border-radius: 7px; }
QFrame#shapeField:hover { border-color: #5d6b60; }
QLabel#shapeLabel { color: #94a097; font-size: 11px; }
QSpinBox#shapeSpin { background: transparent; border: 0; padding: 3px 0; color: #e8ece9; font-weight: 700; font-size: 13px; }
QSpinBox#shapeSpin:focus { border: 0; color: #c8ff24; }
QFrame#shapeField[compact="true"] { background: #101511; border-color: #2c362e; border-radius: 5px; }
QFrame#shapeField[compact="true"]:hover { border-color: #566458; }
QFrame#shapeField[compact="true"] QSpinBox#shapeSpin { padding: 4px 0; font-size: 14px; min-height: 28px; }
QFrame#shapeField[compact="true"] QSpinBox#shapeSpin:focus { background: #242e25; color: #e8ece9; border-radius: 3px; }
QTabBar::tab { background: transparent; border: 0; padding: 10px 17px; color: #9ca69f; }
QTabBar::tab:hover { color: #e8ece9; background: #151a17; }
QTabBar::tab:selected { color: #c8ff24; border-bottom: 2px solid #c8ff24; background: #151a17; }
QTabWidget::pane { border: 0; background: #0d100f; }
QTableWidget { background: #111512; border: 0; gridline-color: transparent; alternate-background-color: #151a17; }
QHeaderView::section { background: #151a17; color: #9ca69f; border: 0; border-bottom: 1px solid #29302c; padding: 8px; }
QToolTip { background: #202621; color: white; border: 1px solid #c8ff24; }
QScrollBar, QDialog#modalSurface QScrollBar { background: transparent; border: 0; }
QScrollBar:vertical { width: 8px; }
QScrollBar:horizontal { height: 8px; }
QScrollBar::handle { background: #606e64; border-radius: 2px; }
QScrollBar::handle:vertical { min-height: 28px; margin: 0 2px; }
QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 0; }
QScrollBar::handle:hover { background: #87988b; }
QScrollBar::handle:pressed { background: #adc0b0; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: 0; background: transparent; }
QScrollBar::add-page, QScrollBar::sub-page, QAbstractScrollArea::corner { background: transparent; }
QScrollArea#rightbarScroll QScrollBar:vertical { width: 0px; background: transparent; }
QScrollArea#rightbarScroll QScrollBar::handle:vertical { background: transparent; min-height: 0; margin: 0; }
QScrollArea#rightbarScroll QScrollBar::add-page:vertical, QScrollArea#rightbarScroll QScrollBar::sub-page:vertical { background: transparent; }
QFrame#focusRing, QDialog#modalSurface QFrame#focusRing { background: transparent; border: 2px solid #c8ff24; border-radius: 6px; }
)QSS";
}

// The returned reference stays valid until static objects are destroyed at exit, so callers may
// keep it or copy it; a copy shares the text instead of duplicating it. The first call builds the
// sheet, and C++ guarantees that this happens once even when several threads arrive together.
// Later calls only return the stored string, so a change of font while the program runs would not
// reach it.
const QString& QSS() {
    // The placeholder here must be spelled as in the template, letter case included, or the sheet
    // would go on asking for a font of that literal name. It stands between single quotes there,
    // so UI_FONT has to be a bare family name with no quote of its own. replace() edits the
    // temporary from fromUtf8() and returns a reference to it; declaring sheet as a value copies
    // the text before that temporary dies at the end of the statement, where a reference would be
    // left dangling.
    static const QString sheet = QString::fromUtf8(qss_template()).replace("PLACEHOLDER_UI_FONT", UI_FONT);
    return sheet;
}

}  // namespace desktop
