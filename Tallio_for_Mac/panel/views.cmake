# The panel's pages: the frame with its header and footer, the dashboard and its cards, the
# account cards and limit rows, and the settings page; every view reads the state through
# its read interface.
tallio_component(panel views
  SOURCES PanelEnvironment.cpp PanelEnvironment.h PanelLayout.cpp PanelLayout.h DashboardCards.cpp DashboardCards.h
          AccountCard.cpp AccountCard.h SettingsContent.cpp SettingsContent.h CompanionPanel.cpp CompanionPanel.h
  LINK tallio_panel_state_source tallio_panel_style tallio_model_formatting tallio_panel_dashboard Qt6::Widgets)
# moc stumbles over <compare> (pulled in by the model's Date) unless Qt's own headers come
# first; every view header is read with QObject already included.
set_target_properties(tallio_panel_views PROPERTIES AUTOMOC ON AUTOMOC_MOC_OPTIONS "--include;QtCore/QObject")
